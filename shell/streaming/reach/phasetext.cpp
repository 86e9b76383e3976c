/*
 * Turns the results of the network phase into links, host lists and status keys, and judges the
 * answer found on the public address. The functions keep no state and depend on their arguments
 * alone, so they can be tested without a router. publicLinkKeys builds on the two link functions;
 * otherInstanceOf passes on a group only if isGroupCode accepts it.
 */
#include "streaming/reach/networkphase.h"

#include "streaming/broadcast.h"
#include "streaming/connect/group.h"

namespace vxshell {

using json = nlohmann::json;

std::string ipv4StreamLink(const std::string& ipv4) {
  return "http://" + ipv4 + ":" + std::to_string(kViewerPort) + "/";
}

std::string ipv6StreamLink(const std::string& ipv6) {
  return "http://[" + ipv6 + "]:" + std::to_string(kViewerPort) + "/";
}

std::vector<std::string> publicStreamHosts(const std::string& ext, const std::string& ip6, bool forceV6) {
  std::vector<std::string> hosts;
  if (!forceV6 && !ext.empty()) hosts.push_back(ext);
  if (!ip6.empty()) hosts.push_back(ip6);
  return hosts;
}

OtherInstance otherInstanceOf(const HttpResult& answer, const std::string& ownId) {
  OtherInstance out;
  if (answer.status != 200) return out;
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and ends
  // at the next check.
  const json body = json::parse(answer.body, nullptr, false);
  if (!body.is_object()) return out;
  auto varnix = body.find("varnix");
  if (varnix == body.end() || !varnix->is_boolean() || !varnix->get<bool>()) return out;
  auto id = body.find("id");
  if (id == body.end() || id->is_null()) return out;
  // Our own viewer server, reached through the router's hairpin.
  if (id->is_string() && !ownId.empty() && id->get<std::string>() == ownId) return out;
  out.found = true;
  auto group = body.find("group");
  if (group != body.end() && group->is_string() && isGroupCode(group->get<std::string>()))
    out.group = group->get<std::string>();
  return out;
}

json publicLinkKeys(const PhaseOutcome& o) {
  const std::string linkV4 = o.tcpOk && o.udpOk && !o.ext.empty() ? ipv4StreamLink(o.ext) : std::string();
  const std::string linkV6 = o.ip6Ok && !o.ip6.empty() ? ipv6StreamLink(o.ip6) : std::string();
  json keys{{"linkV4", linkV4},
            {"linkV6", linkV6},
            {"internet", !linkV4.empty() || !linkV6.empty()},
            {"ipv6Only", linkV4.empty() && !linkV6.empty()},
            {"needsForward", !o.ext.empty() && linkV4.empty() && linkV6.empty()}};
  // IPv4 goes before IPv6. With neither, an external address still gives a link for ports
  // forwarded by hand; without one the key is left out.
  if (!linkV4.empty())
    keys["link"] = linkV4;
  else if (!linkV6.empty())
    keys["link"] = linkV6;
  else if (!o.ext.empty())
    keys["link"] = ipv4StreamLink(o.ext);
  return keys;
}

}  // namespace vxshell
