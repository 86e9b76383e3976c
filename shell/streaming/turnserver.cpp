/*
 * Builds the TURN server entry from the stream settings and checks whether a TURN URL is well
 * formed. The two functions do not call each other: configuredTurnServer only adds a missing
 * scheme, so its url can still be one that turnUrlUsable refuses. Both match the scheme in lower
 * case only, and neither keeps any state.
 */
#include "streaming/turnserver.h"

#include <algorithm>
#include <cctype>

#include "net/address.h"

namespace vxshell {

std::optional<TurnServer> configuredTurnServer(const AppSettings& settings) {
  if (!settingValue<bool>(settings, "streamTurnEnabled", false)) return std::nullopt;
  TurnServer s{settingValue(settings, "streamTurnUrl", ""), settingValue(settings, "streamTurnUser", ""),
               settingValue(settings, "streamTurnPass", "")};
  if (s.url.empty()) return std::nullopt;
  if (s.url.rfind("turn:", 0) != 0 && s.url.rfind("turns:", 0) != 0) s.url = "turn:" + s.url;
  return s;
}

bool turnUrlUsable(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 5) == "turn:") rest = url.substr(5);
  else if (url.substr(0, 6) == "turns:") rest = url.substr(6);
  else return false;
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (query != "transport=udp" && query != "transport=tcp") return false;
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    // For "[2001:db8::1]:3478" host becomes "2001:db8::1", after is ":3478" and port is "3478".
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
    if (host.find(':') == std::string_view::npos || !vxnet::isIpLiteral(host)) return false;
    if (!after.empty() && port.empty()) return false;
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    const bool nameOk = std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (!nameOk) return false;
  }
  if (!port.empty()) {
    // At most five characters, all digits, keep std::stoi from throwing; "99999" passes here and
    // fails the range test below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

}  // namespace vxshell
