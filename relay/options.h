// The relay's command line: "--ingest-port", "--whep-port", "--ctrl-port",
// "--ice-port" and "--codec", each with its value in the next argument;
// "--max-sessions" (cap on concurrent viewer sessions) and the test switch
// "--test-drop-video" (fraction 0..1 of outgoing video packets dropped).
#pragma once

#include <cstddef>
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
  std::size_t maxSessions = 500;     // "--max-sessions": cap on concurrent viewers (0 keeps the default)
  double testDropVideo = 0.0;        // "--test-drop-video": test only, fraction of video packets dropped
};

// Scans the arguments after the program name. An option name followed by a
// value consumes both; anything else is skipped; a last option without a
// value is ignored; later occurrences win. Ports are read like atoi and
// truncated to 16 bits.
RelayOptions parseOptions(const std::vector<std::string>& args);

}  // namespace vxrelay
