// The TURN server of the stream settings, as the relay and MediaMTX get it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace vxshell {

struct TurnServer {
  std::string url;  // begins with "turn:" or "turns:"
  std::string user;
  std::string pass;
};

// The server of "streamTurnUrl", "streamTurnUser" and "streamTurnPass" while
// "streamTurnEnabled" is on and the URL is not empty; "turn:" is put in front
// of a URL that names neither scheme.
std::optional<TurnServer> configuredTurnServer(const AppSettings& settings);

// True for a TURN URL that the relay can use: "turn:" or "turns:", an optional
// "//", a host name (letters, digits, '.', '-', '_') or a bracketed IPv6
// literal, an optional port of 1 to 65535 and at most the query
// "transport=udp" or "transport=tcp".
bool turnUrlUsable(std::string_view url);

}  // namespace vxshell
