#include "streaming/adaptive.h"

#include <algorithm>

#include "base/clock.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "streaming/encoder/encoder.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

std::mutex qosMutex;
std::map<std::string, ViewerQos> viewerQosMap;
AdaptiveState adaptiveState;

namespace {

using json = nlohmann::json;

constexpr std::size_t kViewerIdBytes = 40;
// A count of a report, kept far from the range's end so that sums stay exact.
constexpr int64_t kMaxReportCount = int64_t{1} << 48;

constexpr int64_t kRecentReportMs = 8000;  // a report this fresh counts for the worst loss
constexpr int64_t kEmergencyPackets = 500;
constexpr double kEmergencyLoss = 0.12;
constexpr double kEmergencyExtraLoss = 0.30;
constexpr int64_t kEmergencyGapMs = 6000;
constexpr int64_t kLossHoldMs = 8000;    // a bad streak this long costs a level
constexpr int64_t kCleanHoldMs = 90000;  // this long without one probes a level up
constexpr int64_t kStepGapMs = 20000;
constexpr int64_t kProbeFailMs = 60000;  // a step down this soon after a probe: the probe failed
constexpr uint64_t kProbeBlockMs = 600000;

ReplaceableClock nowTick;

// now - then as a signed span: a report stored just after the tick read its
// clock is not ancient.
int64_t since(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }

int64_t reportCount(const json& report, const char* key) {
  return std::clamp<int64_t>(integerField(report, key), 0, kMaxReportCount);
}

bool localPeer(const std::string& peer) { return peer == "::1" || peer.rfind("127.", 0) == 0; }

void noteFailedProbe(uint64_t now, const char* line) {
  const uint64_t probe = adaptiveState.lastProbeTick.load();
  if (probe != 0 && since(now, probe) < kProbeFailMs) {
    adaptiveState.probeBlockedUntilTick = now + kProbeBlockMs;
    appendStreamLog(line);
  }
}

void applyLevel() { applyEncoderSettings(buildStreamParams(broadcastEncoder())); }

// One level down (target > level) or up, at most one per kStepGapMs.
void stepOneLevel(int target, int64_t base, uint64_t now) {
  const int level = adaptiveState.level.load();
  if (target == level || since(now, adaptiveState.lastChangeTick.load()) < kStepGapMs) return;
  if (target > level) {
    // Near the floor of the level table a lower level can carry the same
    // bitrate: such a step would change nothing but the bookkeeping.
    if (levelKbit(base, target) >= levelKbit(base, level)) return;
    noteFailedProbe(now, "adapt: Rauf-Probe gescheitert -> naechster Versuch in 10 min");
  } else {
    adaptiveState.lastProbeTick = now;
    adaptiveState.cleanSinceTick = now;
  }
  adaptiveState.level = target;
  adaptiveState.lastChangeTick = now;
  const int64_t kbit = levelKbit(base, target);
  appendStreamLog("adapt: Stufe " + std::to_string(target) + " -> " + std::to_string(kbit) + " kbit");
  applyLevel();
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus["adaptKbit"] = target > 0 ? kbit : 0;
  }
  pushBroadcastStatus();
}

void adaptTick() {
  if (!broadcastActive()) return;
  const AppSettings settings = loadSettings();
  if (!settingValue<bool>(settings, "streamAdaptive", true)) return;

  uint64_t now;
  bool anyBad = false;
  double worst = 0;
  {
    std::lock_guard<std::mutex> lock(qosMutex);
    now = nowTick();
    for (auto it = viewerQosMap.begin(); it != viewerQosMap.end();) {
      const ViewerQos& q = it->second;
      if (since(now, q.lastReportTick) > kQosStaleMs) {
        it = viewerQosMap.erase(it);
        continue;
      }
      if (since(now, q.firstSeenTick) >= kQosSettleMs && q.badStreak >= 2) {
        anyBad = true;
        if (since(now, q.lastReportTick) <= kRecentReportMs && q.packets >= kEmergencyPackets)
          worst = std::max(worst, q.loss);
      }
      ++it;
    }
  }

  const int64_t base = uploadBaseKbit(settings);
  const int level = adaptiveState.level.load();

  if (worst >= kEmergencyLoss && level < kAdaptiveLevelMax &&
      since(now, adaptiveState.lastChangeTick.load()) >= kEmergencyGapMs) {
    const int target = std::min(level + 2 + (worst >= kEmergencyExtraLoss ? 1 : 0), kAdaptiveLevelMax);
    if (levelKbit(base, target) >= levelKbit(base, level)) return;
    noteFailedProbe(now, "adapt: Rauf-Probe gescheitert (Notabstieg) -> naechster Versuch in 10 min");
    adaptiveState.level = target;
    adaptiveState.lastChangeTick = now;
    adaptiveState.lossSinceTick = 0;
    adaptiveState.cleanSinceTick = 0;
    {
      // Every viewer must again be known for a while before it counts.
      std::lock_guard<std::mutex> lock(qosMutex);
      viewerQosMap.clear();
    }
    appendStreamLog("adapt: NOTABSTIEG bei " + std::to_string(static_cast<int>(worst * 100)) + "% Verlust -> Stufe " +
                    std::to_string(target) + " -> " + std::to_string(levelKbit(base, target)) + " kbit");
    applyLevel();
    return;
  }

  if (anyBad) {
    if (adaptiveState.lossSinceTick.load() == 0) adaptiveState.lossSinceTick = now;
    adaptiveState.cleanSinceTick = 0;
    if (since(now, adaptiveState.lossSinceTick.load()) >= kLossHoldMs && level < kAdaptiveLevelMax)
      stepOneLevel(level + 1, base, now);
    return;
  }
  adaptiveState.lossSinceTick = 0;
  if (adaptiveState.cleanSinceTick.load() == 0) adaptiveState.cleanSinceTick = now;
  if (since(now, adaptiveState.cleanSinceTick.load()) >= kCleanHoldMs && level > 0 &&
      now >= adaptiveState.probeBlockedUntilTick.load())
    stepOneLevel(level - 1, base, now);
}

}  // namespace

void ingestViewerQos(const std::string& peer, const json& report) {
  if (!report.is_object() || localPeer(peer)) return;
  const int64_t recv = reportCount(report, "recv");
  const int64_t lost = reportCount(report, "lost");
  const int64_t drop = reportCount(report, "drop");
  const int64_t frz = integerField(report, "frz");

  const int64_t total = recv + lost;
  double loss = 0;
  bool bad = false;
  if (total >= 1) {
    loss = static_cast<double>(lost) / static_cast<double>(total);
    bad = loss > 0.02 || ((frz > 0 || drop > 15) && loss > 0.005);
  }
  auto id = report.find("id");
  const std::string key = id != report.end() && id->is_string()
                              ? id->get_ref<const std::string&>().substr(0, kViewerIdBytes)
                              : peer;

  std::lock_guard<std::mutex> lock(qosMutex);
  const uint64_t now = nowTick();
  auto it = viewerQosMap.find(key);
  if (it == viewerQosMap.end()) {
    if (viewerQosMap.size() >= kMaxViewerQos) {
      // A sender of made-up ids fills the table only until their reports go
      // stale; between ticks (or with the tick off) they are dropped here.
      std::erase_if(viewerQosMap, [now](const auto& e) { return since(now, e.second.lastReportTick) > kQosStaleMs; });
      if (viewerQosMap.size() >= kMaxViewerQos) return;
    }
    it = viewerQosMap.try_emplace(key).first;
    it->second.firstSeenTick = now;
  }
  ViewerQos& q = it->second;
  q.badStreak = bad ? (q.badStreak < INT32_MAX ? q.badStreak + 1 : q.badStreak) : 0;
  q.lastReportTick = now;
  q.bad = bad;
  q.loss = loss;
  q.packets = total;
  if (bad)
    appendStreamLog("qos: " + logSafeText(key, kViewerIdBytes) + " lost=" + std::to_string(lost) + "/" +
                    std::to_string(total) + " !");
}

void adaptBitrate() {
  try {
    adaptTick();
  } catch (...) {
    // A tick that fails (settings, status) changes nothing further; the next
    // one starts afresh.
  }
}

void resetAdaptiveLevel() {
  adaptiveState.level = 0;
  adaptiveState.lastProbeTick = 0;
  adaptiveState.probeBlockedUntilTick = 0;
}

void resetAdaptiveState() {
  resetAdaptiveLevel();
  adaptiveState.lastChangeTick = 0;
  adaptiveState.lossSinceTick = 0;
  adaptiveState.cleanSinceTick = 0;
  std::lock_guard<std::mutex> lock(qosMutex);
  viewerQosMap.clear();
}

void pushPlayerEvent(const std::string& kind, int64_t kbit) {
  const json event = {{"kbit", kbit}, {"kind", kind}};
  viewerServer.broadcastSse("data: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
}

void setAdaptiveClockForTests(std::function<uint64_t()> clock) { nowTick.replace(std::move(clock)); }

}  // namespace vxshell
