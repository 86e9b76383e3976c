// The adaptive bitrate: the latest loss report of every viewer, and the
// 5-second tick that steps the stream down a level on lasting loss, several
// levels at once on heavy loss, and probes one level back up after a clean
// period. The level goes into the stream parameters (buildStreamParams).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

namespace vxshell {

// A viewer counts once its first report is this old; one whose last report
// is older than kQosStaleMs is forgotten.
inline constexpr int64_t kQosSettleMs = 12000;
inline constexpr int64_t kQosStaleMs = 15000;
// Entries in the report table at most; a new viewer beyond it is not kept.
inline constexpr std::size_t kMaxViewerQos = 1024;

// The latest state of one viewer.
struct ViewerQos {
  uint64_t lastReportTick = 0;
  bool bad = false;
  double loss = 0;  // lost / (recv + lost) of the last report
  int32_t badStreak = 0;  // bad reports in a row
  uint64_t firstSeenTick = 0;
  int64_t packets = 0;  // recv + lost of the last report
};

// By viewer id (the report's "id", or the sender's address).
extern std::mutex qosMutex;
extern std::map<std::string, ViewerQos> viewerQosMap;  // under qosMutex

// The adaptive step of the running broadcast. The level is read by
// buildStreamParams on any thread; the ticks belong to the UI thread (and the
// broadcast start, before the tick's timer is armed).
struct AdaptiveState {
  std::atomic<int> level{0};  // 0..5: the index of kAdaptiveLevelPercent
  std::atomic<uint64_t> lastChangeTick{0};
  std::atomic<uint64_t> lossSinceTick{0};   // since when a viewer has had a bad streak; 0 while none has
  std::atomic<uint64_t> cleanSinceTick{0};  // since when none has; 0 while one has
  std::atomic<uint64_t> lastProbeTick{0};   // the last step back up; 0 for none
  std::atomic<uint64_t> probeBlockedUntilTick{0};
};
extern AdaptiveState adaptiveState;

// One player's loss report ({"id","recv","lost","drop","frz"}) from `peer`.
// Anything but an object, and reports from this machine, are ignored. Any
// thread (the viewer server's).
void ingestViewerQos(const std::string& peer, const nlohmann::json& report);

// The adaptive tick (timer 103). UI thread.
void adaptBitrate();

// Level, last probe and probe block back to 0 (adaptive bitrate turned off).
void resetAdaptiveLevel();
// Every field to 0 and the report table emptied (broadcast start).
void resetAdaptiveState();

// One player event, "data: " + {"kbit","kind"} + two line feeds, to every
// client of "/switch-events".
void pushPlayerEvent(const std::string& kind, int64_t kbit);

// Tests: the clock of reports and ticks (empty: the real one).
void setAdaptiveClockForTests(std::function<uint64_t()> clock);

}  // namespace vxshell
