// The relay's command line: "--ingest-port", "--whep-port", "--ctrl-port",
// "--ice-port" and "--codec", each with its value in the next argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vxrelay {

struct RelayOptions {
  uint16_t ingestPort = 8558;
  uint16_t whepPort = 8889;
  uint16_t ctrlPort = 9997;
  uint16_t icePort = 8189;
  std::optional<std::string> codec;  // given only with "--codec"
};

// Scans the arguments after the program name. An option name followed by a
// value consumes both; anything else is skipped; a last option without a
// value is ignored; later occurrences win. Ports are read like atoi and
// truncated to 16 bits.
RelayOptions parseOptions(const std::vector<std::string>& args);

}  // namespace vxrelay
