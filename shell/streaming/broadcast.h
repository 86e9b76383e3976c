// The broadcast: starting and stopping the user's stream (relay, viewer
// server on 8787, capture program, the periodic tasks and the network phase)
// and broadcastStatus, the one object that describes it, pushed to the page
// at every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace vxshell {

inline constexpr uint16_t kViewerPort = 8787;
inline constexpr int64_t kSummaryMinMs = 10000;  // shorter broadcasts send no summary

// Starts a broadcast unless one is active; the status when the call ends.
// Any thread; starts and stops are serialised.
nlohmann::json startBroadcast();
// Ends the broadcast (or cleans up as if one had run); the status after it.
nlohmann::json stopBroadcast();
// The stream hotkey (thread body): stops a running broadcast, or starts one
// streaming `nativeWindow` (0: the chosen source) when that window still
// exists.
void hotkeyToggleBroadcast(int64_t nativeWindow);

// True after the viewer server started for a broadcast, until the stop.
extern std::atomic<bool> viewerServerRunning;
// Cleared by every start; the network phase shows its hint only while false.
extern std::atomic<bool> forwardBalloonShown;

// The status object after a stop (also the answer of a stop without a
// broadcast).
nlohmann::json inactiveBroadcastStatus();
// "http://" + the address + ":8787/".
std::string lanLink(const std::string& ipv4);
// The local IPv4 address of the default route; "127.0.0.1" without one.
std::string lanIpv4();
// The page's "stream-summary" for a broadcast of durMs with the relay's byte
// count.
nlohmann::json streamSummary(int64_t durMs, int64_t bytes, int peakViewers, int totalViewers, int switches,
                             const AppSettings& settings);

}  // namespace vxshell
