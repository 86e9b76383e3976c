/*
 * Turns HTTP requests from the shell into calls on RelayCore and its answers into JSON. handle
 * compares method and path with one route after another, and each route fills the response and
 * returns; what matches none gets 404. The two configuration routes read the whole body before
 * they touch the core, so a body that is refused or throws halfway leaves the settings as they
 * were. The class keeps no state of its own besides the server and the pointer to the core.
 */
#include "relay/controlapi.h"

#include <nlohmann/json.hpp>

#include "net/address.h"
#include "relay/relaylog.h"

namespace vxrelay {

namespace {

using nlohmann::json;

const char kKickPrefix[] = "/v3/webrtcsessions/kick/";  // 24 characters

// Viewers supply some of the strings, such as the user agent, and these may hold invalid UTF-8. By
// default dump would throw on it; here each bad byte becomes U+FFFD.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A string member; "" when missing. A present value of another type throws
// (the server answers 500 and nothing is changed).
std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return it->get<std::string>();
}

}  // namespace

bool ControlApi::start(uint16_t port, RelayCore* core) {
  // The core is set before the server starts, since a request may come in at once. The handler
  // captures this, so the object has to outlive the running server.
  core_ = core;
  return server_.start(port, [this](const HttpReq& req, HttpResp& resp) { handle(req, resp); }, true);
}

void ControlApi::handle(const HttpReq& req, HttpResp& resp) {
  resp.contentType = "application/json";
  const std::string& m = req.method;
  const std::string& p = req.path;

  if (m == "GET" && p == "/v3/webrtcsessions/list") {
    json items = json::array();
    for (const SessionInfo& s : core_->listSessions()) {
      // json keeps object keys sorted, so the order written here does not decide the order in the
      // body.
      items.push_back({{"bytesSent", s.bytesSent},
                       {"id", s.id},
                       {"path", "live"},
                       {"query", s.query},
                       {"remoteCandidate", s.remoteCandidate},
                       {"state", "read"},
                       {"userAgent", s.userAgent}});
    }
    json body = {{"itemCount", items.size()}, {"items", items}, {"pageCount", 1}};
    resp.body = dump(body);
    return;
  }

  // The array size counts the closing zero, so it is 25 and the test is size > 23. The bare prefix
  // of 24 characters passes, reaches kickSession with an empty id and gets the "not found" body.
  if (m == "POST" && p.size() > sizeof kKickPrefix - 2 && p.rfind(kKickPrefix, 0) == 0) {
    if (core_->kickSession(p.substr(sizeof kKickPrefix - 1))) {
      resp.body = "{}";
    } else {
      resp.status = 404;
      resp.body = dump(json{{"error", "not found"}});
    }
    return;
  }

  if (m == "GET" && p == "/v3/paths/get/live") {
    bool needH264 = false, needAV1 = false;
    core_->needFlags(needH264, needAV1);
    // AV1 is listed once the core has seen it; a viewer asking for it changes needAV1, not this
    // list.
    json tracks = core_->av1Seen() ? json::array({"AV1", "H264", "Opus"}) : json::array({"H264", "Opus"});
    json body = {{"bytesReceived", core_->bytesReceived()},
                 {"name", "live"},
                 {"needAV1", needAV1},
                 {"needH264", needH264},
                 {"ready", core_->isReady()},
                 {"tracks", tracks}};
    resp.body = dump(body);
    return;
  }

  if (m == "POST" && p == "/v3/config/codec") {
    // With exceptions off, broken JSON gives a discarded value. That is no object either, so it
    // gets the same 400 as null or an array.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      resp.status = 400;
      resp.body = "{}";
      return;
    }
    // A missing mode means "auto". A mode that is not a string throws here, before the core is
    // changed.
    std::string mode = body.contains("mode") ? stringMember(body, "mode") : "auto";
    core_->setCodecMode(mode);
    resp.body = "{}";
    return;
  }

  if (m == "POST" && p == "/v3/config/ice") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      resp.status = 400;
      resp.body = "{}";
      return;
    }
    // Each host becomes a candidate line of later SDP answers, so only IP
    // literals are taken; anything else could bring its own SDP lines.
    std::vector<std::string> hosts;
    std::size_t refused = 0;
    auto take = [&](const json& e) {
      // Elements that are not strings are skipped without being counted as refused.
      if (!e.is_string()) return;
      const std::string& host = e.get_ref<const std::string&>();
      if (vxnet::isIpLiteral(host))
        hosts.push_back(host);
      else
        ++refused;
    };
    auto h = body.find("additionalHosts");
    if (h != body.end()) {
      if (h->is_array()) {
        for (const json& e : *h) take(e);
      } else {
        take(*h);
      }
    }
    std::vector<IceServerEntry> servers;
    auto s = body.find("iceServers");
    if (s != body.end() && s->is_array()) {
      for (const json& e : *s) {
        if (!e.is_object()) continue;
        // A field of the wrong type throws out of the handler, and the lists collected so far are
        // discarded. An entry without a url is merely skipped.
        IceServerEntry entry{stringMember(e, "url"), stringMember(e, "user"), stringMember(e, "pass")};
        if (entry.url.empty()) continue;
        servers.push_back(std::move(entry));
      }
    }
    // Both lists are replaced on each accepted request, so a key left out of the body empties its
    // list.
    core_->setIceConfig(std::move(hosts), std::move(servers));
    if (refused > 0) relayPrint("relay: %llu zusaetzliche Adresse(n) ohne IP-Format verworfen\n",
                                static_cast<unsigned long long>(refused));
    resp.body = "{}";
    return;
  }

  resp.status = 404;
  resp.body = "{}";
}

}  // namespace vxrelay
