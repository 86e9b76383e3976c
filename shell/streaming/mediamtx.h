// The configuration file of MediaMTX, the outside media server that can stand
// in for the relay: the same loopback ports, the stream path "live" fed by
// the capture program, the public addresses as extra ICE hosts and the
// optional TURN server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace vxshell {

inline constexpr std::string_view kMediamtxConfigName = "varnix-mediamtx.yml";

// The file's text from the hosts and the TURN settings ("streamTurnEnabled",
// "streamTurnUrl", "streamTurnUser", "streamTurnPass"). Hosts that are not IP
// literals are left out; the TURN values are quoted, so that no text adds a
// key of its own.
std::string mediamtxConfigText(const std::vector<std::string>& hosts, const AppSettings& settings);

// A YAML double-quoted scalar that reads back as exactly `text` (malformed
// UTF-8 becomes U+FFFD).
std::string yamlQuoted(std::string_view text);

// Writes the file into the private temporary folder, readable by the user
// only, from the stored settings; returns its path. A failed write is logged
// by the file layer.
std::string writeMediamtxConfig(const std::vector<std::string>& hosts);

}  // namespace vxshell
