// The broadcast's child programs: output lines, the watchdogs' restarts, and
// on Linux the real relay and the capture stand-in (relay readiness, the ICE
// and codec pushes, live and full encoder changes, no child left after the
// shell is killed). The test program doubles as the fake relay and capture
// program. On Linux it runs in a network namespace of its own, because the
// relay's ports are fixed.
#include "streaming/streamchildren.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "net/socket.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/relaycontrol.h"
#include "streaming/streaming.h"

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace vxshell {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const kFakeEnv = "VARNIX_TEST_FAKE_CHILD";

// ---- the fake children ------------------------------------------------------

int fakeProgram(int argc, char** argv) {
  const std::string plan = std::getenv(kFakeEnv) ? std::getenv(kFakeEnv) : "";
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" [") + argv[i] + "]";
  std::printf("fake gestartet%s\n", args.c_str());
  std::fflush(stdout);
  if (plan == "exit3") {
    std::this_thread::sleep_for(300ms);
    return 3;
  }
  if (plan == "exit3-late") {
    std::this_thread::sleep_for(4300ms);
    return 3;
  }
  if (plan == "exit-now") return 0;
  std::this_thread::sleep_for(60s);
  return 0;
}

int childMain(int argc, char** argv) {
  const std::string mode = argv[2];
  if (mode == "print" && argc > 3) {
    std::printf("%s\n", argv[3]);
  } else if (mode == "flood") {
    const std::string chunk(10000, 'x');
    for (int i = 0; i < 10; ++i) std::fputs(chunk.c_str(), stdout);
    std::fputs("\nende\n", stdout);
  } else if (mode == "lines") {
    std::fputs("  eingerueckt  \r\r\n   \r\n\nletzte  \r\nohne-zeilenende", stdout);
  }
  std::fflush(stdout);
  return 0;
}

// ---- helpers ------------------------------------------------------------------

std::string logText() { return readTextFile(streamLogPath()); }

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the stream log holds `what` at least `count` times.
bool waitForLog(const std::string& what, std::size_t count, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (countOf(logText(), what) < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

uint32_t capturePid() {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return captureProcess.pid;
}
uint32_t relayPid() {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return relayProcess.pid;
}

void setBroadcast(bool active) {
  if (!active) ++broadcastEpoch;  // as every stop does
  streamStopping = !active;
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  broadcastStatus = {{"active", active}, {"encoder", "h264_nvenc"}};
}

void stopChildren() {
  setBroadcast(false);
  std::lock_guard<std::mutex> lock(shellStateMutex);
  terminateChild(captureProcess);
  terminateChild(relayProcess);
}

void storeSettings(const AppSettings& s) {
  updateSettings([&](AppSettings& stored) { stored = s; });
}

// A tool folder whose programs are the given files.
std::string makeAppDir(const std::vector<std::pair<std::string, std::string>>& programs) {
  const std::string dir = testutil::freshDir("app");
  fs::create_directories(fs::path(toWide(joinPath(dir, "bin"))));
  for (const auto& [name, target] : programs) {
    const fs::path to(toWide(joinPath(joinPath(dir, "bin"), name)));
#ifdef _WIN32
    fs::copy_file(fs::path(toWide(target)), to);
#else
    fs::create_symlink(fs::path(target), to);
#endif
  }
  return dir;
}

std::string exeName(const char* base) {
#ifdef _WIN32
  return std::string(base) + ".exe";
#else
  return base;
#endif
}

class StreamChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    removeFile(streamLogPath());
    storeSettings({{"streamQuality", "nativ"}});
    setAv1Capable(false);
    quickExitCount = 0;
  }
  void TearDown() override {
    stopChildren();
    testutil::unsetEnv(kFakeEnv);
    std::this_thread::sleep_for(100ms);
  }
};

}  // namespace

TEST(AppBinDir, IsTheBinFolderBesideThePages) {
  appDir = joinPath(testutil::freshDir("pages"), "ui");
  EXPECT_EQ(appBinDir(), joinPath(appDir, "bin"));
  EXPECT_EQ(captureProgramPath(), joinPath(appBinDir(), exeName("varnix-capture-native")));
  EXPECT_EQ(relayProgramPath(), joinPath(appBinDir(), exeName("varnix-media-relay")));
  EXPECT_EQ(mediamtxProgramPath(), joinPath(appBinDir(), exeName("mediamtx")));
}

TEST(RestartDelays, CaptureAndRelay) {
  const struct {
    int quickExits, capture, relay;
  } cases[] = {{0, 500, 800}, {1, 500, 800}, {3, 500, 800}, {4, 4000, 1600}, {5, 4000, 3200},
               {8, 4000, 25600}, {9, 4000, 30000}, {1000, 4000, 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(captureRestartDelayMs(c.quickExits), c.capture) << c.quickExits;
    EXPECT_EQ(relayRestartDelayMs(c.quickExits), c.relay) << c.quickExits;
  }
}

// Lines as the output reader logs them, and which of them move the AV1
// capability: only a "codec=" line of the capture program.
TEST_F(StreamChildren, OutputLinesAndTheCodecReport) {
  const std::string self = "\"" + currentExecutablePath() + "\" --child ";
  {
    ChildProcess record;
    ASSERT_TRUE(spawnLoggedProcess(record, self + "lines", "nat: "));
    ASSERT_TRUE(waitForLog("nat: letzte", 1, 5s));
    record.handle.wait();
    std::this_thread::sleep_for(200ms);
    const std::string log = logText();
    EXPECT_NE(log.find("  nat:   eingerueckt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  nat: letzte\n"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "nat: "), 2u) << "an empty line was logged:\n" << log;
    EXPECT_EQ(log.find("ohne-zeilenende"), std::string::npos) << log;
  }
  const struct {
    const char* prefix;
    const char* line;
    bool capableAfter;
    bool pushed;
  } cases[] = {
      {"mtx: ", "codec=h264,av1", false, false},  // the relay's line changes nothing
      {"nat: ", "codec=h264,av1", true, true},
      {"nat: ", "codec=h264,av1", true, false},   // the same report again
      {"nat: ", "video=av1", true, false},        // not a capability line
      {"nat: ", "codec=h264", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + c.line);
    const std::size_t pushesBefore = countOf(logText(), "codec-push -> ");
    ChildProcess record;
    ASSERT_TRUE(spawnLoggedProcess(record, self + "print " + c.line, c.prefix));
    ASSERT_TRUE(waitForLog(std::string(c.prefix) + c.line, 1, 5s));
    if (c.pushed) ASSERT_TRUE(waitForLog("codec-push -> ", pushesBefore + 1, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(av1Capable(), c.capableAfter);
    EXPECT_EQ(countOf(logText(), "codec-push -> "), pushesBefore + (c.pushed ? 1 : 0));
    if (c.pushed) {
      EXPECT_EQ(settingValue<bool>(loadSettings(), "capAv1", !c.capableAfter), c.capableAfter);
      EXPECT_NE(logText().find(std::string("codec-push -> ") + (c.capableAfter ? "auto" : "h264") + " (http "),
                std::string::npos);
    }
    // Reset the log between cases is not needed: every line is counted.
    record.handle.wait();
  }
}

// Output without line feeds is logged in pieces, not gathered without bound.
TEST_F(StreamChildren, EndlessLineIsLoggedInPieces) {
  ChildProcess record;
  ASSERT_TRUE(spawnLoggedProcess(record, "\"" + currentExecutablePath() + "\" --child flood", "flut: "));
  ASSERT_TRUE(waitForLog("flut: ende\n", 1, 5s));
  const std::string log = logText();
  EXPECT_GE(countOf(log, "flut: x"), 6u);
  EXPECT_LE(countOf(log, "flut: x"), 7u);
  EXPECT_EQ(countOf(log, "x"), 100000u);  // nothing lost
  record.handle.wait();
}

// A capture program that ends 300 ms after every start: three restarts after
// 500 ms, then 4000 ms; stopping the broadcast in the long wait restarts
// nothing.
TEST_F(StreamChildren, CaptureWatchdogRestartsQuickerFirstThenSlower) {
  appDir = makeAppDir({{exeName("varnix-capture-native"), currentExecutablePath()}});
  testutil::setEnv(kFakeEnv, "exit3");
  setBroadcast(true);
  std::vector<std::pair<uint32_t, Clock::time_point>> starts;
  const auto noteStart = [&] {
    const uint32_t pid = capturePid();
    if (pid != 0 && (starts.empty() || starts.back().first != pid)) starts.emplace_back(pid, Clock::now());
  };
  startCapture(buildStreamParams("h264_nvenc"));
  noteStart();
  const auto end = Clock::now() + 20s;
  while (starts.size() < 5 && Clock::now() < end) {
    noteStart();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(starts.size(), 5u) << logText();
  const std::string log = logText();
  EXPECT_EQ(countOf(log, "nat beendet (3) -> Neustart in 500ms"), 3u) << log;
  EXPECT_EQ(countOf(log, "nat beendet (3) -> Neustart in 4000ms"), 1u) << log;
  // Start to start: the 300 ms run and the delay.
  for (std::size_t i = 1; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i].second - starts[i - 1].second);
    EXPECT_GE(gap.count(), 750) << i;
    EXPECT_LT(gap.count(), 3000) << i;
  }
  const auto longGap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[4].second - starts[3].second);
  EXPECT_GE(longGap.count(), 4250);
  // The fifth start ends too; the broadcast stops while its watchdog waits.
  ASSERT_TRUE(waitForLog("nat beendet (3) -> Neustart in 4000ms", 2, 5s));
  setBroadcast(false);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(capturePid(), 0u);
  EXPECT_EQ(countOf(logText(), "nat: fake gestartet"), 5u);
}

// A run longer than 4 s ends the series of quick exits.
TEST_F(StreamChildren, LongRunResetsTheQuickExitCount) {
  appDir = makeAppDir({{exeName("varnix-capture-native"), currentExecutablePath()}});
  testutil::setEnv(kFakeEnv, "exit3-late");
  setBroadcast(true);
  quickExitCount = 6;
  startCapture(buildStreamParams("h264_nvenc"));
  ASSERT_TRUE(waitForLog("nat beendet (3) -> Neustart in 500ms", 1, 10s)) << logText();
  EXPECT_EQ(quickExitCount.load(), 0);
  EXPECT_EQ(countOf(logText(), "Neustart in 4000ms"), 0u);
}

// A stop and a new start while the watchdog waits: the new broadcast's
// capture program is the only one, the old watchdog starts none beside it.
TEST_F(StreamChildren, WatchdogOfAStoppedBroadcastStartsNothingInTheNext) {
  appDir = makeAppDir({{exeName("varnix-capture-native"), currentExecutablePath()}});
  testutil::setEnv(kFakeEnv, "exit3");
  setBroadcast(true);
  startCapture(buildStreamParams("h264_nvenc"));
  ASSERT_TRUE(waitForLog("nat beendet (3) -> Neustart in 500ms", 1, 5s)) << logText();
  setBroadcast(false);
  std::this_thread::sleep_for(60ms);
  testutil::setEnv(kFakeEnv, "sleep");
  setBroadcast(true);
  startCapture(buildStreamParams("h264_nvenc"));
  const uint32_t pid = capturePid();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(capturePid(), pid);
  EXPECT_EQ(countOf(logText(), "nat: fake gestartet"), 2u) << logText();
}

TEST_F(StreamChildren, StoppedCaptureIsNotRestarted) {
  appDir = makeAppDir({{exeName("varnix-capture-native"), currentExecutablePath()}});
  testutil::setEnv(kFakeEnv, "sleep");
  setBroadcast(true);
  startCapture(buildStreamParams("h264_nvenc"));
  ASSERT_TRUE(waitForLog("nat: fake gestartet", 1, 5s));
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    terminateChild(captureProcess);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capturePid(), 0u);
  EXPECT_EQ(countOf(logText(), "nat beendet"), 0u) << logText();
}

// MediaMTX in the relay's place: when asked for, or when the relay program is
// missing. It gets the configuration file, is waited for on its own port and
// is told nothing over the relay's control API.
TEST_F(StreamChildren, MediamtxStandsInForTheRelay) {
  const std::string config = joinPath(testutil::freshDir("mtxcfg"), "varnix mediamtx.yml");
  const struct {
    bool relayPresent;
    bool legacy;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayPresent ? "useLegacyRelay" : "no relay program");
    removeFile(streamLogPath());
    std::vector<std::pair<std::string, std::string>> programs = {{exeName("mediamtx"), currentExecutablePath()}};
    if (c.relayPresent) programs.emplace_back(exeName("varnix-media-relay"), currentExecutablePath());
    appDir = makeAppDir(programs);
    storeSettings({{"streamQuality", "nativ"}, {"useLegacyRelay", c.legacy}});
    EXPECT_EQ(relayExecutable(), false);
    testutil::setEnv(kFakeEnv, "sleep");
    setBroadcast(true);
    // Nothing answers on 8554: the start waits its 14 attempts and counts the
    // running program as started.
    const auto t0 = Clock::now();
    EXPECT_TRUE(startRelay(config));
    EXPECT_GE(Clock::now() - t0, 14 * 60ms);
    ASSERT_TRUE(waitForLog("mtx: fake gestartet [" + config + "]", 1, 5s)) << logText();
    EXPECT_EQ(logText().find("codec-push"), std::string::npos);
    stopChildren();
  }
}

TEST_F(StreamChildren, MissingCaptureProgramIsLogged) {
  appDir = makeAppDir({});
  setBroadcast(true);
  startCapture(buildStreamParams("h264_nvenc"));
  EXPECT_NE(logText().find("nat: Start fehlgeschlagen"), std::string::npos);
  EXPECT_EQ(capturePid(), 0u);
}

#ifndef _WIN32

namespace {

bool portAnswers(int port) {
  const vxnet::Socket s = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(static_cast<uint16_t>(port)), 200);
  if (s == vxnet::kInvalidSocket) return false;
  vxnet::closeSocket(s);
  return true;
}

bool alive(uint32_t pid) { return !readTextFile("/proc/" + std::to_string(pid) + "/cmdline").empty(); }

bool waitGone(uint32_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Processes whose parent is `pid` and whose program name is `comm`.
std::vector<uint32_t> childrenNamed(uint32_t pid, const std::string& comm) {
  std::vector<uint32_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    const std::string stat = readTextFile("/proc/" + std::to_string(p) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (static_cast<uint32_t>(ppid) == pid && stat.substr(open + 1, close - open - 1) == comm)
      out.push_back(static_cast<uint32_t>(p));
  }
  ::closedir(d);
  return out;
}

// The relay's stream state, {} when it does not answer.
nlohmann::json liveState() {
  const HttpResult r = httpGet("http://127.0.0.1:9997/v3/paths/get/live", "", 1500);
  return nlohmann::json::parse(r.body, nullptr, false);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const std::pair<std::string, std::string> kRelay{"varnix-media-relay", VARNIX_RELAY_EXE};
const std::pair<std::string, std::string> kCapture{"varnix-capture-native", VARNIX_CAPTURE_NATIVE};

// The shell's part in a process of its own, for the kill test: both children
// started as a broadcast starts them, their pids printed.
int asShell(const char* dir) {
  appDir = dir;
  setBroadcast(true);
  if (!startRelay("")) return 1;
  startCapture(buildStreamParams("h264_nvenc"));
  std::printf("%u %u\n", relayPid(), capturePid());
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
  return 0;
}

}  // namespace

TEST_F(StreamChildren, RealRelayIsReadyTakesThePushesAndIsRestartedAfterAnEnd) {
  storeSettings({{"streamQuality", "nativ"},
                 {"streamLastHosts", {"203.0.113.9", "kein-ip"}},
                 {"streamTurnEnabled", true},
                 {"streamTurnUrl", "turn.example.org:3478 transport=udp"},
                 {"streamTurnPass", "geheim-1234"}});
  appDir = makeAppDir({kRelay});
  setBroadcast(true);
  ASSERT_TRUE(startRelay(""));
  EXPECT_TRUE(portAnswers(kRelayReadyPort));
  const uint32_t first = relayPid();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(waitForLog("codec-push -> h264 (http 200)", 1, 3s)) << logText();
  // The relay itself reports the host it refused, so the ICE push reached it.
  EXPECT_TRUE(waitForLog("mtx: relay: 1 zusaetzliche Adresse(n) ohne IP-Format verworfen", 1, 3s)) << logText();
  EXPECT_NE(logText().find("mtx: TURN-Server-Adresse unbrauchbar -> ohne TURN"), std::string::npos);
  EXPECT_EQ(logText().find("geheim-1234"), std::string::npos);

  // An end that nobody asked for: a new relay 800 ms later, ready and pushed again.
  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(waitForLog("mtx: unerwartet beendet -> Neustart in 800ms", 1, 3s)) << logText();
  ASSERT_TRUE(waitUntil([&] { return relayPid() != 0 && relayPid() != first; }, 5s));
  EXPECT_GE(Clock::now() - killedAt, 800ms);
  EXPECT_TRUE(waitForLog("codec-push -> h264 (http 200)", 2, 5s)) << logText();
  EXPECT_TRUE(portAnswers(kRelayReadyPort));
}

TEST_F(StreamChildren, ForeignProgramOnTheRelayPortIsReportedAndNotTakenForTheRelay) {
  appDir = makeAppDir({kRelay});
  setBroadcast(true);
  const vxnet::Socket foreign = vxnet::tcpListen(vxnet::SockAddr::loopbackV4(kRelayReadyPort), 8);
  ASSERT_NE(foreign, vxnet::kInvalidSocket);
  EXPECT_FALSE(startRelay(""));
  vxnet::closeSocket(foreign);
  EXPECT_NE(logText().find("mtx: Port 9997 von einem anderen Programm belegt"), std::string::npos) << logText();
  EXPECT_EQ(relayPid(), 0u);
  EXPECT_EQ(logText().find("codec-push"), std::string::npos);
}

TEST_F(StreamChildren, RelayThatKeepsEndingIsRestartedMoreSlowly) {
  appDir = makeAppDir({{"varnix-media-relay", currentExecutablePath()}});
  testutil::setEnv(kFakeEnv, "exit-now");
  setBroadcast(true);
  EXPECT_FALSE(startRelay(""));
  ASSERT_TRUE(waitForLog("mtx: unerwartet beendet -> Neustart in 800ms", 3, 10s)) << logText();
  ASSERT_TRUE(waitForLog("-mal in Folge kurz nach dem Start) -> Neustart in 1600ms", 1, 5s)) << logText();
  EXPECT_EQ(countOf(logText(), "Neustart in 800ms"), 3u);
}

TEST_F(StreamChildren, CaptureStandInWithTheRealRelay) {
  testutil::setEnv("VARNIX_CAPTURE_SOURCE", "test");
  storeSettings({{"streamQuality", "nativ"}, {"streamUploadKbit", 3000}, {"streamFps", 30}});
  appDir = makeAppDir({kRelay, kCapture});
  setBroadcast(true);
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    switchCount = 0;
  }
  ASSERT_TRUE(startRelay(""));
  ASSERT_TRUE(waitForLog("codec-push -> h264 (http 200)", 1, 3s));
  startCapture(buildStreamParams("h264_nvenc"));
  const auto control = [](std::string_view name) { return readTextFile(tempPath(name)); };
  EXPECT_EQ(control("varnix-bitrate.txt"), "3000");
  EXPECT_EQ(control("varnix-codec.txt"), "h264");
  EXPECT_EQ(control("varnix-source.txt"), "monitor 0");
  EXPECT_EQ(control("varnix-hdr.txt"), "0 0.3937");

  // The stand-in can encode AV1: the relay learns the codec mode, the
  // capability is stored.
  ASSERT_TRUE(waitForLog("nat: codec=h264,av1", 1, 10s)) << logText();
  ASSERT_TRUE(waitForLog("codec-push -> auto (http 200)", 1, 5s)) << logText();
  EXPECT_TRUE(av1Capable());
  EXPECT_TRUE(waitUntil([] { return settingValue<bool>(loadSettings(), "capAv1", false); }, 3s));
  ASSERT_TRUE(waitUntil(
      [] {
        const auto st = liveState();
        return st.is_object() && st.value("ready", false) && st["tracks"].dump().find("H264") != std::string::npos;
      },
      20s))
      << liveState().dump() << logText();

  // A new bitrate goes to the running program.
  const uint32_t pid = capturePid();
  storeSettings({{"streamQuality", "nativ"}, {"streamUploadKbit", 5000}, {"streamFps", 30}});
  applyEncoderSettings(buildStreamParams("h264_nvenc"));
  EXPECT_NE(logText().find("nat: Bitrate live -> 5000 kbit (kein Neustart)"), std::string::npos);
  EXPECT_TRUE(waitForLog("nat: bitrate=5000", 1, 5s)) << logText();
  EXPECT_EQ(capturePid(), pid);
  EXPECT_TRUE(alive(pid));
  // Nothing changed: the file again, no line.
  applyEncoderSettings(buildStreamParams("h264_nvenc"));
  EXPECT_EQ(countOf(logText(), "nat: Bitrate live"), 1u);
  EXPECT_EQ(capturePid(), pid);
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    EXPECT_EQ(broadcastStatus.value("quality", ""), "nativ \u00b7 30 fps \u00b7 5 Mbit \u00b7 NVENC");
  }

  // A new frame rate restarts it.
  storeSettings({{"streamQuality", "nativ"}, {"streamUploadKbit", 5000}, {"streamFps", 25}});
  applyEncoderSettings(buildStreamParams("h264_nvenc"));
  EXPECT_NE(capturePid(), pid);
  EXPECT_NE(capturePid(), 0u);
  EXPECT_TRUE(waitGone(pid, 5s));
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    EXPECT_EQ(switchCount, 1);
    EXPECT_EQ(captureSourceKey, "monitor 0|25|0");
  }
  EXPECT_TRUE(waitForLog("nat: codec=h264,av1", 2, 10s));
  std::this_thread::sleep_for(300ms);
  // The first report and the two live passes push; the restart does not.
  EXPECT_EQ(countOf(logText(), "codec-push -> auto"), 3u) << logText();
  EXPECT_EQ(countOf(logText(), "nat beendet"), 0u) << logText();
  testutil::unsetEnv("VARNIX_CAPTURE_SOURCE");
}

TEST_F(StreamChildren, KilledShellLeavesNoChildAndNoFfmpeg) {
  testutil::setEnv("VARNIX_CAPTURE_SOURCE", "test");
  const std::string dir = makeAppDir({kRelay, kCapture});
  auto shell = startChildProcess("\"" + currentExecutablePath() + "\" --as-shell \"" + dir + "\"");
  ASSERT_TRUE(shell);
  std::string line;
  char c;
  while (shell->output.read(&c, 1) == 1 && c != '\n') line += c;
  unsigned relay = 0, capture = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%u %u", &relay, &capture), 2) << line;
  std::vector<uint32_t> ffmpegs;
  ASSERT_TRUE(waitUntil([&] { return !(ffmpegs = childrenNamed(capture, "ffmpeg")).empty(); }, 10s));
  ASSERT_EQ(::kill(static_cast<pid_t>(shell->process.pid()), SIGKILL), 0);
  shell->process.wait();
  EXPECT_TRUE(waitGone(relay, 5s)) << "relay " << relay;
  EXPECT_TRUE(waitGone(capture, 5s)) << "capture program " << capture;
  for (uint32_t f : ffmpegs) EXPECT_TRUE(waitGone(f, 5s)) << "ffmpeg " << f;
  testutil::unsetEnv("VARNIX_CAPTURE_SOURCE");
}

#endif

namespace {

#ifndef _WIN32
// The relay's ports are fixed: the tests run in a network namespace of their
// own where the machine gives one (root here), else as they are.
void enterPrivateNetwork(int argc, char** argv) {
  if (std::getenv("VARNIX_TEST_NETNS") || ::geteuid() != 0) return;
  ::setenv("VARNIX_TEST_NETNS", "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sh"),
                             const_cast<char*>("-c"), const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  // No unshare: run here.
}
#endif

}  // namespace

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
  // As the capture program, the relay or MediaMTX (its one argument is the
  // configuration file).
  if (argc > 1 && std::getenv(kFakeEnv) &&
      (std::strcmp(argv[1], "--encoder") == 0 || std::strcmp(argv[1], "--codec") == 0 ||
       std::string_view(argv[1]).ends_with(".yml")))
    return fakeProgram(argc, argv);
#ifndef _WIN32
  if (argc > 2 && std::strcmp(argv[1], "--as-shell") == 0) return asShell(argv[2]);
  enterPrivateNetwork(argc, argv);
#endif
  return testutil::runIsolatedTests(argc, argv);
}
