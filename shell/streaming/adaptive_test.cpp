/*
 * These tests drive the loss-report table and the adaptive tick second by second on a fake clock,
 * then check the level, the log lines, the broadcast status and the bitrate file. A test feeds
 * reports and ticks through the fixture's helpers, which set the clock first, so no test waits for
 * real time to pass. The table, the level and the status are process-wide, so the fixture resets
 * them before and after each test. The last tests send reports and read events through a running
 * viewer server over real sockets.
 */
#include "streaming/adaptive.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "net/socket.h"
#include "streaming/broadcast.h"
#include "streaming/encoder/encoder.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

namespace {

using json = nlohmann::json;

// Far from 0 for two reasons: several tick fields use 0 for "none", and after a reset
// lastChangeTick is 0, which must look long past so that the first step is not held back by the
// gap between steps. The value also needs more than 32 bits, so a tick cut short would show up.
constexpr uint64_t kStart = 5'000'000'000;  // the clock's reading at second 0 of a test
// Must not be a loopback address, or ingestViewerQos would ignore the report.
constexpr const char* kFarPeer = "198.51.100.20";

// The log keeps growing during a test, so callers that run several cases compare the count before
// and after instead of expecting a fixed number.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

json lossReport(const std::string& id, int64_t recv, int64_t lost, int64_t drop = 0, int64_t frz = 0) {
  return json{{"id", id}, {"recv", recv}, {"lost", lost}, {"drop", drop}, {"frz", frz}};
}

// Runs each test on a known base rate, a fake clock and a status that says a broadcast is running.
class Adaptive : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"adaptive"};
  uint64_t clock = kStart;

  void SetUp() override {
    // Settings come first, then the clock, then the state. The status is replaced last and has no
    // "adaptKbit", so adaptKbit() gives null until a one-level step writes it.
    resetSettingsStateForTests();
    setBase(8000);
    setAdaptiveClockForTests([this] { return clock; });
    resetAdaptiveState();
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = json{{"active", true}, {"encoder", "h264_nvenc"}, {"viewers", 0}};
  }
  void TearDown() override {
    // The installed clock captures this fixture, so it has to go before the fixture is destroyed.
    setAdaptiveClockForTests({});
    resetAdaptiveState();
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = inactiveBroadcastStatus();
  }

  // The tick loads the settings each time, so a new base takes effect at the next tick, even in
  // the middle of a test. A failed ASSERT_TRUE in here only leaves this helper; the test itself
  // goes on.
  void setBase(int64_t kbit, bool adaptive = true) {
    // No output height: the tests never ask for the monitor's.
    ASSERT_TRUE(writeFile(settingsPath(),
                          json{{"streamUploadKbit", kbit}, {"streamAdaptive", adaptive}, {"streamQuality", "native"}}.dump()));
  }
  // Rounds instead of truncating: 17.001 * 1000 may come out just under 17001 in floating point,
  // and the stale-viewer test depends on that one millisecond.
  void at(double seconds) { clock = kStart + static_cast<uint64_t>(std::llround(seconds * 1000)); }
  void report(double seconds, const json& r, const std::string& peer = kFarPeer) {
    at(seconds);
    ingestViewerQos(peer, r);
  }
  // adaptBitrate swallows exceptions, so a tick that fails shows up only as an expected change
  // that did not happen.
  void tick(double seconds) {
    at(seconds);
    adaptBitrate();
  }
  // Returns a copy taken under the lock, so the caller can look at it after the lock is released.
  std::optional<ViewerQos> entry(const std::string& id) {
    std::lock_guard<std::mutex> lock(qosMutex);
    auto it = viewerQosMap.find(id);
    if (it == viewerQosMap.end()) return std::nullopt;
    return it->second;
  }
  std::size_t entries() {
    std::lock_guard<std::mutex> lock(qosMutex);
    return viewerQosMap.size();
  }
  json adaptKbit() {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    return broadcastStatus.value("adaptKbit", json());
  }
  int level() { return adaptiveState.level.load(); }

  // Seconds fromS..toS: the viewers' reports every 2 s (from the first
  // second that is even), a tick every second. The seconds at which the level
  // changed, with the new level.
  std::vector<std::pair<int, int>> drive(int fromS, int toS, const std::vector<json>& viewers) {
    std::vector<std::pair<int, int>> changes;
    for (int s = fromS; s <= toS; ++s) {
      // Reports go in before the tick of the same second, so that tick already counts them. State
      // carries over between calls, which lets a test change the viewers halfway by calling drive
      // again with the next second.
      if (s % 2 == 0)
        for (const json& v : viewers) report(s, v);
      const int before = level();
      tick(s);
      if (level() != before) changes.emplace_back(s, level());
    }
    return changes;
  }
};

// The limits are strict: 2 of 100 is exactly 0.02 and still good, and 5 of 1000 with a freeze is
// exactly 0.005 and still good. In the row with huge counts, recv adds nothing and lost is cut to
// 2^48 = 281474976710656, so lost and total are equal.
TEST_F(Adaptive, ReportsAreJudgedAndKeptPerViewer) {
  const std::string longId(50, 'v');
  struct Case {
    const char* name;
    json body;
    std::string peer;
    std::string key;  // "" when nothing is kept
    bool bad;
    int64_t packets;
    std::string logLine;  // "" when none
  } cases[] = {
      {"2 % lost is good", lossReport("a", 98, 2), kFarPeer, "a", false, 100, ""},
      {"2.1 % lost is bad", lossReport("b", 979, 21), kFarPeer, "b", true, 1000, "qos: b lost=21/1000 !"},
      {"0.6 % with a freeze is bad", lossReport("c", 994, 6, 0, 1), kFarPeer, "c", true, 1000, "qos: c lost=6/1000 !"},
      {"0.5 % with a freeze is good", lossReport("d", 995, 5, 0, 1), kFarPeer, "d", false, 1000, ""},
      {"1 % with 16 dropped is bad", lossReport("e", 990, 10, 16), kFarPeer, "e", true, 1000, "qos: e lost=10/1000 !"},
      {"1 % with 15 dropped is good", lossReport("f", 990, 10, 15), kFarPeer, "f", false, 1000, ""},
      {"nothing received", lossReport("g", 0, 0, 99, 9), kFarPeer, "g", false, 0, ""},
      {"negative counts as 0", lossReport("h", -500, 10, -99), kFarPeer, "h", true, 10, "qos: h lost=10/10 !"},
      {"texts count as 0", json{{"id", "i"}, {"recv", "900"}, {"lost", "100"}}, kFarPeer, "i", false, 0, ""},
      {"no id: the address", json{{"recv", 50}, {"lost", 50}}, "203.0.113.5", "203.0.113.5", true, 100,
       "qos: 203.0.113.5 lost=50/100 !"},
      {"an id of another type: the address", json{{"id", 7}, {"recv", 10}}, "2001:db8::7", "2001:db8::7", false, 10,
       ""},
      {"only the id's first 40 bytes", lossReport(longId, 10, 0), kFarPeer, longId.substr(0, 40), false, 10, ""},
      {"a line break stays out of the log", lossReport("x\nstart: fake", 1, 9), kFarPeer, "x\nstart: fake", true,
       10, "qos: xstart: fake lost=9/10 !"},
      // Counts beyond any real report neither overflow nor wrap.
      {"huge counts", json{{"id", "j"}, {"recv", 1e300}, {"lost", 18446744073709551615ull}}, kFarPeer, "j", true,
       int64_t{1} << 48, "qos: j lost=281474976710656/281474976710656 !"},
      {"loopback IPv4", lossReport("lo4", 1, 99), "127.0.0.1", "", false, 0, ""},
      {"loopback net", lossReport("lo8", 1, 99), "127.8.9.10", "", false, 0, ""},
      {"loopback IPv6", lossReport("lo6", 1, 99), "::1", "", false, 0, ""},
      {"an array", json::array({1, 2}), kFarPeer, "", false, 0, ""},
      {"a body that did not parse", json(json::value_t::discarded), kFarPeer, "", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty table, so one bad report means a streak of exactly 1 and the
    // table holds one entry at most.
    resetAdaptiveState();
    const std::size_t linesBefore = countOf(folders.log(), "qos: ");
    report(1, c.body, c.peer);
    if (c.key.empty()) {
      EXPECT_EQ(entries(), 0u);
      EXPECT_EQ(countOf(folders.log(), "qos: "), linesBefore);
      continue;
    }
    auto e = entry(c.key);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(e->bad, c.bad);
    EXPECT_EQ(e->badStreak, c.bad ? 1 : 0);
    EXPECT_EQ(e->packets, c.packets);
    EXPECT_EQ(e->lastReportTick, clock);
    EXPECT_EQ(countOf(folders.log(), "qos: "), linesBefore + (c.logLine.empty() ? 0 : 1));
    if (!c.logLine.empty()) {
      // The added line feed checks where the line ends. For the id with a line break, the table
      // key keeps the break while the log line must not.
      EXPECT_NE(folders.log().find(c.logLine + "\n"), std::string::npos) << folders.log();
    }
  }
}

TEST_F(Adaptive, StreakCountsBadReportsInARow) {
  report(0, lossReport("v", 900, 100));
  report(2, lossReport("v", 900, 100));
  report(4, lossReport("v", 900, 100));
  EXPECT_EQ(entry("v")->badStreak, 3);
  EXPECT_DOUBLE_EQ(entry("v")->loss, 0.1);
  // A single good report ends the streak, but firstSeenTick stays, so the viewer need not settle
  // again.
  report(6, lossReport("v", 1000, 0));
  EXPECT_EQ(entry("v")->badStreak, 0);
  EXPECT_EQ(entry("v")->loss, 0.0);
  report(8, lossReport("v", 900, 100));
  EXPECT_EQ(entry("v")->badStreak, 1);
  EXPECT_EQ(entry("v")->firstSeenTick, kStart);
  EXPECT_EQ(entry("v")->lastReportTick, kStart + 8000);

  // The tick counts a viewer from its second bad report in a row.
  report(14, lossReport("v", 1000, 0));
  // At second 16 the viewer has long been known for more than 12 s, so only the streak of 1 keeps
  // the tick from counting it.
  report(16, lossReport("v", 900, 100));
  tick(16);
  EXPECT_EQ(adaptiveState.lossSinceTick.load(), 0u);
  report(18, lossReport("v", 900, 100));
  tick(18);
  EXPECT_EQ(adaptiveState.lossSinceTick.load(), clock);
}

TEST_F(Adaptive, LastingLossStepsDownOneLevelAtATime) {
  // 3 % loss: known from second 12 on, a bad streak since then; the first
  // step 8 s later, then one every 20 s down to the last level.
  setBase(20000);
  // The bad streak counts from second 12, and 12 + 8 gives the first step at 20. At 3 % the loss
  // stays below the emergency limit of 12 %, so each change is a single level.
  EXPECT_EQ(drive(0, 130, {lossReport("v", 970, 30)}),
            (std::vector<std::pair<int, int>>{{20, 1}, {40, 2}, {60, 3}, {80, 4}, {100, 5}}));
  // The steps do not restart the loss time, so after the first one only the 20 s gap decides when
  // the next comes.
  EXPECT_EQ(adaptiveState.lossSinceTick.load(), kStart + 12000);
  const std::string log = folders.log();
  // Each search starts where the last line was found, so the lines must also appear in this order.
  std::size_t at = 0;
  for (const char* line : {"adapt: Stufe 1 -> 14000 kbit\n", "adapt: Stufe 2 -> 10000 kbit\n",
                           "adapt: Stufe 3 -> 7000 kbit\n", "adapt: Stufe 4 -> 4800 kbit\n",
                           "adapt: Stufe 5 -> 3200 kbit\n"}) {
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << log;
  }
  // Exactly one line per step, so no emergency and no failed probe was logged.
  EXPECT_EQ(countOf(log, "adapt: "), 5u);
  EXPECT_EQ(adaptKbit(), 3200);
  // The new rate went to the capture program's bitrate file.
  EXPECT_EQ(readTextFile(tempPath(kBitrateFileName)), "3200");
}

TEST_F(Adaptive, ViewersCountOnceKnownForTwelveSeconds) {
  // Half the packets lost from second 0: not counted at 11 s, an emergency
  // step at 12 s.
  for (int s = 0; s <= 10; s += 2) report(s, lossReport("v", 500, 500));
  tick(11);
  EXPECT_EQ(level(), 0);
  EXPECT_EQ(adaptiveState.lossSinceTick.load(), 0u);
  tick(12);
  // Level 0 + 2, and one more because the loss of 0.5 is at least 0.30.
  EXPECT_EQ(level(), 3);
}

TEST_F(Adaptive, FewPacketsCountAsBadButNeverAsAnEmergency) {
  // 200 + 299 = 499 packets, one short of the 500 an emergency needs. The loss of about 60 %
  // therefore takes the slow way: bad from second 12, one level at 20.
  EXPECT_EQ(drive(0, 30, {lossReport("v", 200, 299)}), (std::vector<std::pair<int, int>>{{20, 1}}));
  EXPECT_EQ(folders.log().find("NOTABSTIEG"), std::string::npos);
}

TEST_F(Adaptive, EmergencySteps) {
  struct Case {
    const char* name;
    int64_t base;
    int level;
    int64_t lost;  // of 1000 packets
    int wantLevel;
    std::string logLine;  // "" for none
  } cases[] = {
      {"12 %", 8000, 0, 120, 2, "adapt: NOTABSTIEG bei 12% Verlust -> Stufe 2 -> 4000 kbit"},
      {"30 %", 8000, 0, 300, 3, "adapt: NOTABSTIEG bei 30% Verlust -> Stufe 3 -> 3000 kbit"},
      {"at most the last level", 20000, 4, 500, 5, "adapt: NOTABSTIEG bei 50% Verlust -> Stufe 5 -> 3200 kbit"},
      // Every level of a 3000 kbit base carries 3000 kbit: nothing to gain.
      {"base 3000", 3000, 1, 500, 1, ""},
      {"11.9 % is no emergency", 8000, 0, 119, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetAdaptiveState();
    setBase(c.base);
    // Set directly, so lastChangeTick stays 0 and the 6 s gap after a change does not hold back
    // the emergency.
    adaptiveState.level = c.level;
    {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      // A marker value: if the emergency path wrote the status, it would be overwritten.
      broadcastStatus["adaptKbit"] = 1234;
    }
    const std::size_t before = countOf(folders.log(), "adapt: ");
    // Two reports give the streak of 2, and at second 14 the viewer has been known for 14 s. The
    // clean viewer "w" must not soften the result, since the worst loss decides.
    report(0, lossReport("v", 1000 - c.lost, c.lost));
    report(13, lossReport("v", 1000 - c.lost, c.lost));
    report(14, lossReport("w", 1000, 0));
    tick(14);
    EXPECT_EQ(level(), c.wantLevel);
    EXPECT_EQ(adaptKbit(), 1234);  // an emergency step leaves it
    const std::string log = folders.log();
    if (c.logLine.empty()) {
      EXPECT_EQ(countOf(log, "adapt: "), before);
      // The tick returned before clearing the table, so both viewers are still there.
      EXPECT_EQ(entries(), 2u);
    } else {
      EXPECT_NE(log.find(c.logLine + "\n"), std::string::npos) << log;
      EXPECT_EQ(countOf(log, "adapt: "), before + 1);
      EXPECT_EQ(entries(), 0u);  // every viewer must be known afresh
      EXPECT_EQ(adaptiveState.lastChangeTick.load(), clock);
    }
    // The tick that found no lower rate ends there: the one-level path is
    // not tried (no loss time started).
    if (c.base == 3000) {
      EXPECT_EQ(adaptiveState.lossSinceTick.load(), 0u);
    }
    if (c.lost == 119) {
      // 11.9 % is still bad, so the same tick starts the loss time for the one-level path.
      EXPECT_EQ(adaptiveState.lossSinceTick.load(), clock);
    }
  }
}

TEST_F(Adaptive, EmergencyComesSixSecondsAfterTheLastChange) {
  setBase(20000);
  EXPECT_EQ(drive(0, 21, {lossReport("v", 970, 30)}), (std::vector<std::pair<int, int>>{{20, 1}}));
  // The streak carries over from the first drive, so only the gap matters: the last change was at
  // 20, and 20 + 6 = 26. The target is 1 + 2 + 1 = 4.
  EXPECT_EQ(drive(22, 30, {lossReport("v", 500, 500)}), (std::vector<std::pair<int, int>>{{26, 4}}));
  EXPECT_NE(folders.log().find("adapt: NOTABSTIEG bei 50% Verlust -> Stufe 4 -> 4800 kbit\n"), std::string::npos);
}

TEST_F(Adaptive, StepDownThatGainsNothingChangesNothing) {
  // With a base of 3000 kbit every level carries the same rate: a step
  // down would never lower it, so the level stays and no probe follows.
  setBase(3000);
  // stepOneLevel returns before it touches lastChangeTick, the log or the status.
  EXPECT_TRUE(drive(0, 100, {lossReport("v", 970, 30)}).empty());
  EXPECT_EQ(folders.log().find("adapt: "), std::string::npos);
  EXPECT_TRUE(adaptKbit().is_null());
  // A base of 8000: level 3 carries 3000 kbit, and so do the levels below.
  resetAdaptiveState();
  setBase(8000);
  // The viewer is first seen at 200, counts from 212 and costs a level at 220. 4000 kbit falls to
  // 3000 at level 3; level 4 would carry 3000 again, so the steps end there.
  EXPECT_EQ(drive(200, 330, {lossReport("v", 970, 30)}),
            (std::vector<std::pair<int, int>>{{220, 1}, {240, 2}, {260, 3}}));
  EXPECT_EQ(adaptKbit(), 3000);
  EXPECT_EQ(countOf(folders.log(), "adapt: "), 3u);
}

TEST_F(Adaptive, CleanPeriodsProbeBackUp) {
  adaptiveState.level = 3;
  // With no viewers at all a tick counts as clean. The clean time starts at second 0, and each
  // probe restarts it, so the next one comes 90 s later.
  EXPECT_EQ(drive(0, 300, {}), (std::vector<std::pair<int, int>>{{90, 2}, {180, 1}, {270, 0}}));
  // At level 0 the status holds 0, meaning no reduction, and not the base of 8000.
  EXPECT_EQ(adaptKbit(), 0);
  const std::string log = folders.log();
  for (const char* line : {"adapt: Stufe 2 -> 4000 kbit\n", "adapt: Stufe 1 -> 5600 kbit\n",
                           "adapt: Stufe 0 -> 8000 kbit\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(adaptiveState.lastProbeTick.load(), kStart + 270000);
  EXPECT_EQ(readTextFile(tempPath(kBitrateFileName)), "8000");
}

// A step down 59 s after the probe marks it as failed; at exactly 60 s it does not, since the
// limit is strict.
TEST_F(Adaptive, StepDownSoonAfterAProbeBlocksProbes) {
  struct Case {
    int stepAfterProbeS;
    bool failed;
    int nextProbeS;  // seconds after the probe
  } cases[] = {{59, true, 59 + 600}, {60, false, 155}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stepAfterProbeS);
    resetAdaptiveState();
    adaptiveState.level = 1;
    EXPECT_EQ(drive(0, 90, {}), (std::vector<std::pair<int, int>>{{90, 0}}));
    const int p = 90;  // the probe
    const std::size_t before = countOf(folders.log(), "Rauf-Probe gescheitert");
    // Three bad reports, the last 49 s after the probe. It is recent enough for the viewer to
    // remain in the table at the step down, 10 or 11 s later.
    for (int s : {30, 40, 49}) report(p + s, lossReport("v", 970, 30));
    // The step needs 8 s of loss, so starting the loss time 8 s earlier puts it exactly at the
    // wanted second.
    tick(p + c.stepAfterProbeS - 8);  // the loss time starts
    EXPECT_EQ(adaptiveState.lossSinceTick.load(), clock);
    tick(p + c.stepAfterProbeS - 1);
    EXPECT_EQ(level(), 0);
    tick(p + c.stepAfterProbeS);
    EXPECT_EQ(level(), 1);
    EXPECT_EQ(countOf(folders.log(), "adapt: Rauf-Probe gescheitert -> naechster Versuch in 10 min\n"),
              before + (c.failed ? 1 : 0));
    EXPECT_EQ(adaptiveState.probeBlockedUntilTick.load(),
              c.failed ? kStart + (p + c.stepAfterProbeS + 600) * 1000ull : 0u);
    // The viewer's reports end; the next probe waits for 90 clean seconds
    // and, after a failed probe, for the block's end.
    EXPECT_EQ(drive(p + c.stepAfterProbeS + 1, p + 700, {}),
              (std::vector<std::pair<int, int>>{{p + c.nextProbeS, 0}}));
  }
}

TEST_F(Adaptive, EmergencySoonAfterAProbeBlocksProbes) {
  adaptiveState.level = 2;
  EXPECT_EQ(drive(0, 90, {}), (std::vector<std::pair<int, int>>{{90, 1}}));
  report(100, lossReport("v", 700, 300));
  report(112, lossReport("v", 700, 300));
  tick(112);
  // The probe at 90 left level 1, and 30 % loss adds 3. The drop comes 22 s after the probe, so
  // probes are blocked until 112 + 600 = 712.
  EXPECT_EQ(level(), 4);
  EXPECT_NE(folders.log().find("adapt: Rauf-Probe gescheitert (Notabstieg) -> naechster Versuch in 10 min\n"),
            std::string::npos);
  EXPECT_EQ(adaptiveState.probeBlockedUntilTick.load(), kStart + 712000);
}

TEST_F(Adaptive, NothingHappensWithoutABroadcastOrWithTheSettingOff) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    resetAdaptiveState();
    if (run == 0) {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      broadcastStatus["active"] = false;
    } else {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      broadcastStatus["active"] = true;
      setBase(8000, false);
    }
    // 50 % loss would be an emergency at second 12 if the tick did not return early.
    EXPECT_TRUE(drive(0, 60, {lossReport("v", 500, 500)}).empty());
    EXPECT_EQ(adaptiveState.lossSinceTick.load(), 0u);
    // Reports are still kept (the table's stale entries go with the ticks).
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(Adaptive, StaleViewersAreDroppedAndMadeUpIdsBounded) {
  report(0, lossReport("old", 900, 100));
  report(2, lossReport("old", 900, 100));
  // The last report was at second 2. At 17 it is exactly 15000 ms old and still kept; one
  // millisecond more drops it.
  tick(17);
  EXPECT_TRUE(entry("old").has_value());
  tick(17.001);
  EXPECT_FALSE(entry("old").has_value());

  // A sender of a new id for every report fills the table up to its cap;
  // once those reports are stale, new ids are taken again without a tick.
  for (std::size_t i = 0; i < kMaxViewerQos + 10; ++i) report(20, lossReport("id" + std::to_string(i), 10, 0));
  EXPECT_EQ(entries(), kMaxViewerQos);
  // Ids 0 to 1023 fill the table, so this is the first one refused.
  EXPECT_FALSE(entry("id" + std::to_string(kMaxViewerQos)).has_value());
  report(22, lossReport("id0", 10, 0));  // a known viewer still reports
  EXPECT_EQ(entry("id0")->lastReportTick, clock);
  report(36, lossReport("late", 10, 0));
  // At second 36 the reports from second 20 are 16 s old and go. "id0" reported again at 22, only
  // 14 s ago, and stays beside "late".
  EXPECT_EQ(entries(), 2u);
}

TEST_F(Adaptive, BroadcastStartResetsEverything) {
  drive(0, 30, {lossReport("v", 970, 30)});
  ASSERT_EQ(level(), 1);
  resetAdaptiveLevel();  // the setting turned off: level and probe state only
  EXPECT_EQ(level(), 0);
  // The time of the last change survives, so turning the setting off and on again does not shorten
  // the gap to the next step.
  EXPECT_NE(adaptiveState.lastChangeTick.load(), 0u);
  EXPECT_EQ(entries(), 1u);
  adaptiveState.level = 2;
  adaptiveState.lastProbeTick = 5;
  adaptiveState.probeBlockedUntilTick = 6;
  resetAdaptiveState();
  EXPECT_EQ(level(), 0);
  for (uint64_t v : {adaptiveState.lastChangeTick.load(), adaptiveState.lossSinceTick.load(),
                     adaptiveState.cleanSinceTick.load(), adaptiveState.lastProbeTick.load(),
                     adaptiveState.probeBlockedUntilTick.load()})
    EXPECT_EQ(v, 0u);
  EXPECT_EQ(entries(), 0u);
}

// ---- through the viewer server ---------------------------------------------------

// Another address of this machine that is not loopback; the test's network
// namespace puts it on lo. Reports from it count as from a viewer.
constexpr uint8_t kViewerAddress[4] = {10, 77, 0, 1};

// Owns its socket and closes it on destruction. A copy would close the same socket twice, so
// clients are passed around by pointer.
struct RawClient {
  vxnet::Socket s;
  explicit RawClient(const vxnet::SockAddr& to) : s(vxnet::tcpConnect(to, 2000)) {}
  ~RawClient() { vxnet::closeSocket(s); }
  bool ok() const { return s != vxnet::kInvalidSocket; }
  bool send(const std::string& bytes) { return vxnet::sendAll(s, bytes.data(), bytes.size(), 5000); }
  // Returns all that arrived, with or without the marker, so the caller must check for it. Bytes
  // read beyond the marker are part of the result and will not be seen by the next call.
  std::string readUntil(const std::string& marker, int timeoutMs) {
    std::string out;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      // Short waits of 100 ms let the loop check its deadline even when nothing arrives. The
      // marker is searched in the whole text, so it is also found when split over two reads.
      const long n = vxnet::receiveSome(s, buf, sizeof buf, 100);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      if (n < 0) break;
    }
    return out;
  }
};

// An empty result, as after a failed connect, fails the callers' check for the 204 prefix. They
// look at the table right after the answer, so they rely on the report being taken in before the
// server replies.
std::string postQos(const vxnet::SockAddr& to, const std::string& body) {
  RawClient c(to);
  if (!c.ok()) return "";
  c.send("POST /qos HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.readUntil("\r\n\r\n", 5000);
}

class AdaptiveServer : public Adaptive {
 protected:
  void SetUp() override {
    Adaptive::SetUp();
    // Port 0 lets the system choose a free port; the tests ask port() for it.
    ASSERT_TRUE(viewerServer.start(0, handlePlayerRequest));
  }
  void TearDown() override {
    // The server stops first, because its threads can call ingestViewerQos, which reads the
    // fixture's clock and writes the table.
    viewerServer.stop();
    Adaptive::TearDown();
  }
};

TEST_F(AdaptiveServer, LoopbackReportsAreIgnoredOthersCount) {
  EXPECT_EQ(postQos(vxnet::SockAddr::loopbackV4(viewerServer.port()), R"({"id":"lo","recv":900,"lost":100})")
                .rfind("HTTP/1.1 204", 0),
            0u);
  EXPECT_EQ(postQos(vxnet::SockAddr::loopbackV6(viewerServer.port()), R"({"id":"lo6","recv":900,"lost":100})")
                .rfind("HTTP/1.1 204", 0),
            0u);
  // Reports from this machine get the same 204 as others but leave no entry.
  EXPECT_EQ(entries(), 0u);

  const vxnet::SockAddr far = vxnet::SockAddr::fromV4(kViewerAddress, viewerServer.port());
  // The loopback checks above have run by now; only the rest needs the extra address.
  if (!RawClient(far).ok()) GTEST_SKIP() << "10.77.0.1 is not an address of this machine";
  EXPECT_EQ(postQos(far, "{\"recv\":900,\"lost\":100,\"drop\":2}").rfind("HTTP/1.1 204", 0), 0u);
  // Counts of the wrong type read as 0, so this is a good report with no packets, and it is still
  // kept under its id.
  EXPECT_EQ(postQos(far, "{\"id\":\"far\",\"recv\":\"x\",\"lost\":[1]}").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(postQos(far, "{\"id\":\"broken\",\"recv\":").rfind("HTTP/1.1 204", 0), 0u);
  // The report without an id, stored under its address, and "far"; the body that did not parse
  // leaves nothing.
  EXPECT_EQ(entries(), 2u);
  ASSERT_TRUE(entry("10.77.0.1").has_value());
  EXPECT_TRUE(entry("10.77.0.1")->bad);
  EXPECT_FALSE(entry("far")->bad);
  EXPECT_NE(folders.log().find("qos: 10.77.0.1 lost=100/1000 !\n"), std::string::npos) << folders.log();
}

TEST_F(AdaptiveServer, PlayerEventsReachEventStreamClients) {
  RawClient a(vxnet::SockAddr::loopbackV4(viewerServer.port()));
  RawClient b(vxnet::SockAddr::loopbackV6(viewerServer.port()));
  ASSERT_TRUE(a.ok() && b.ok());
  a.send("GET /switch-events HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /switch-events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a.readUntil(":ok", 5000).find(":ok"), std::string::npos);
  EXPECT_NE(b.readUntil(":ok", 5000).find(":ok"), std::string::npos);
  // Waits up to 100 * 20 ms = 2 s until both streams are registered, since an event sent earlier
  // could miss a client.
  for (int i = 0; i < 100 && viewerServer.eventClients() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(viewerServer.eventClients(), 2u);

  pushPlayerEvent("bitrate", 5600);
  pushPlayerEvent("full", 8000);
  // nlohmann::json sorts object keys, so "kbit" comes before "kind". One search for both events
  // also checks their order and that nothing comes between them.
  const std::string want = "data: {\"kbit\":5600,\"kind\":\"bitrate\"}\n\ndata: {\"kbit\":8000,\"kind\":\"full\"}\n\n";
  for (RawClient* c : {&a, &b}) {
    std::string got = c->readUntil("\"full\"}\n\n", 5000);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }

  // A step of the tick reaches the players too: with no capture program
  // running it is started afresh with the new rate.
  report(0, lossReport("v", 500, 500));
  report(13, lossReport("v", 500, 500));
  tick(14);
  // 50 % loss from a viewer known for 14 s: an emergency from level 0 to 3, which is 3000 kbit on
  // the base of 8000.
  ASSERT_EQ(level(), 3);
  const std::string stepEvent = "data: {\"kbit\":3000,\"kind\":\"full\"}\n\n";
  EXPECT_NE(a.readUntil(stepEvent, 5000).find(stepEvent), std::string::npos);
}

}  // namespace

}  // namespace vxshell
