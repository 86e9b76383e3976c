// The shell's client of the relay's control API on 127.0.0.1:9997.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace vxshell {

inline constexpr int kRelayControlPort = 9997;

// The codecs the capture program must produce; under shellStateMutex.
struct CodecDemand {
  bool h264Held = true;
  bool av1Held = false;
  uint64_t h264DropTick = 0;  // when H.264 was first seen missing; 0 while demanded
  uint64_t av1DropTick = 0;
  std::string lastDemand = "h264";  // the codec file's last text
};
extern CodecDemand codecDemand;

// The stored hosts of the settings: the strings of "streamLastHosts" in order,
// whether it holds an array, an object or a single string.
std::vector<std::string> storedStreamHosts(const AppSettings& settings);

// The body of the ICE configuration: {"additionalHosts": hosts in order,
// "iceServers": the TURN server of the settings when one is configured and
// its URL is usable, else none}. One unusable URL would make the relay refuse
// every later viewer, so it is left out and `turnLeftOut` is set.
nlohmann::json iceConfigBody(const std::vector<std::string>& hosts, const AppSettings& settings, bool& turnLeftOut);

// Sends the extra host addresses and the TURN server to the relay. The
// answer is not looked at; a left-out TURN URL is logged (without the URL's
// secrets: the URL itself is never logged).
void pushIceConfig(const std::vector<std::string>& hosts);

// Sends the codec mode (effectiveCodec) to the relay and logs
// "codec-push -> <mode> (http <status>)".
void pushCodec();

}  // namespace vxshell
