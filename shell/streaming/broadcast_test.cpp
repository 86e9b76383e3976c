// The broadcast controller against the real relay and the capture stand-in,
// in a network namespace of its own (CMake starts it so): the relay's ports
// and 8787 are fixed.
#include "streaming/broadcast.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "net/socket.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"
#include "streaming/viewerserver.h"

namespace vxshell {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string logText() { return readTextFile(streamLogPath()); }

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

uint32_t pidOf(ChildProcess& record) {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return record.pid;
}

bool processAlive(uint32_t pid) { return pid != 0 && fs::exists("/proc/" + std::to_string(pid)); }

// GET on the viewer server through one address family.
std::string viewerGet(const vxnet::SockAddr& to, const std::string& path) {
  vxnet::Socket s = vxnet::tcpConnect(to, 2000);
  if (s == vxnet::kInvalidSocket) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  vxnet::sendAll(s, req.data(), req.size(), 2000);
  std::string out;
  char buf[4096];
  for (long n; (n = vxnet::receiveSome(s, buf, sizeof buf, 3000)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  vxnet::closeSocket(s);
  return out;
}

class Broadcast : public ::testing::Test {
 protected:
  testutil::MainWindowCapture page;

  void SetUp() override {
    removeFile(streamLogPath());
    updateSettings([](AppSettings& s) { s = {{"streamQuality", "nativ"}, {"streamUploadKbit", 3000}, {"streamFps", 30}}; });
    testutil::setEnv("VARNIX_CAPTURE_SOURCE", "test");
    const std::string dir = testutil::freshDir("app");
    fs::create_directories(fs::path(joinPath(dir, "bin")));
    fs::create_symlink(VARNIX_RELAY_EXE, fs::path(joinPath(dir, "bin")) / "varnix-media-relay");
    fs::create_symlink(VARNIX_CAPTURE_NATIVE, fs::path(joinPath(dir, "bin")) / "varnix-capture-native");
    appDir = dir;
    page.takeEvents();
  }
  void TearDown() override {
    stopBroadcast();
    testutil::unsetEnv("VARNIX_CAPTURE_SOURCE");
  }
  std::vector<json> events(const std::string& channel) {
    std::vector<json> out;
    for (auto& [name, payload] : page.takeEvents())
      if (name == channel) out.push_back(payload);
    return out;
  }
};

TEST_F(Broadcast, StopWithoutABroadcastAnswersTheInactiveStatus) {
  const json stopped = stopBroadcast();
  EXPECT_EQ(stopped.dump(), R"({"active":false,"internet":false,"lanLink":"","link":"","linkV4":"","linkV6":"",)"
                            R"("opening":false,"port":8787,"quality":"","viewers":0})");
  auto all = page.takeEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "broadcast-status");
  EXPECT_EQ(all[0].second, stopped);
  EXPECT_NE(logText().find("stop: Stream beendet"), std::string::npos);
}

TEST_F(Broadcast, StartsRelayViewerServerAndCaptureAndStopsThemAgain) {
  const json started = startBroadcast();
  ASSERT_EQ(started.value("active", false), true) << started.dump() << logText();
  EXPECT_EQ(started["port"], 8787);
  // No default route in the test's namespace: the link names 127.0.0.1.
  EXPECT_EQ(started["link"], "http://127.0.0.1:8787/");
  EXPECT_EQ(started["lanLink"], "http://127.0.0.1:8787/");
  EXPECT_EQ(started["encoder"], "h264_nvenc");
  EXPECT_FALSE(started["quality"].get<std::string>().empty());
  EXPECT_EQ(started["since"].get<int64_t>() % 1000, 0);
  for (int id : {IDT_VIEWER_POLL, IDT_ADAPTIVE_BITRATE, IDT_ADDRESS_WATCH}) EXPECT_TRUE(timerArmed(id)) << id;
  const uint32_t relay = pidOf(relayProcess), capture = pidOf(captureProcess);
  EXPECT_TRUE(processAlive(relay));
  EXPECT_TRUE(processAlive(capture));

  // The viewer server answers IPv4 and IPv6 alike.
  EXPECT_EQ(viewerGet(vxnet::SockAddr::loopbackV4(8787), "/instanz").rfind("HTTP/1.1 200 X", 0), 0u);
  EXPECT_EQ(viewerGet(vxnet::SockAddr::loopbackV6(8787), "/cfg").rfind("HTTP/1.1 200 X", 0), 0u);

  // The network phase ends the opening; every change was pushed.
  ASSERT_TRUE(testutil::pumpUiUntil(
      [] {
        std::lock_guard<std::mutex> lock(broadcastStatusMutex);
        return broadcastStatus.value("opening", true) == false;
      },
      3000));
  std::vector<json> pushed = events("broadcast-status");
  ASSERT_GE(pushed.size(), 3u);
  EXPECT_EQ(pushed.front()["quality"], "");
  EXPECT_EQ(pushed.back()["opening"], false);
  EXPECT_EQ(countOf(logText(), "start: nativ h264_nvenc "), 1u);

  // A second start changes nothing.
  const json again = startBroadcast();
  EXPECT_EQ(again["since"], started["since"]);
  EXPECT_EQ(pidOf(relayProcess), relay);

  const json stopped = stopBroadcast();
  EXPECT_EQ(stopped, inactiveBroadcastStatus());
  EXPECT_TRUE(events("stream-summary").empty());  // shorter than 10 s
  for (int id : {IDT_VIEWER_POLL, IDT_ADAPTIVE_BITRATE, IDT_ADDRESS_WATCH}) EXPECT_FALSE(timerArmed(id)) << id;
  EXPECT_FALSE(viewerServerRunning.load());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(processAlive(relay));
  EXPECT_FALSE(processAlive(capture));
  // 8787 is free at once.
  vxsrv::Server again8787;
  EXPECT_TRUE(again8787.start(8787, [](const vxsrv::Request&) { return vxsrv::Response{}; }));
  again8787.stop();
}

TEST_F(Broadcast, ConcurrentStartsLeaveOneOfEachAndALongBroadcastSendsItsSummary) {
  json a, b;
  std::thread first([&] { a = startBroadcast(); });
  std::thread second([&] { b = startBroadcast(); });
  first.join();
  second.join();
  ASSERT_TRUE(a.value("active", false)) << logText();
  EXPECT_EQ(a["since"], b["since"]);
  EXPECT_EQ(countOf(logText(), "start: nativ "), 1u);
  const uint32_t relay = pidOf(relayProcess), capture = pidOf(captureProcess);
  int relays = 0, captures = 0;
  // Children of this process (other programs on the machine run relays too).
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readTextFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 4, self.size() + 1, self + " ") != 0) continue;
    const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    relays += comm.rfind("varnix-media-re", 0) == 0;
    captures += comm.rfind("varnix-capture", 0) == 0;
  }
  EXPECT_EQ(relays, 1);
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(processAlive(relay) && processAlive(capture));

  std::this_thread::sleep_for(10500ms);
  page.takeEvents();
  stopBroadcast();
  std::vector<json> summary = events("stream-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_GE(summary[0]["durMs"].get<int64_t>(), 10000);
  EXPECT_GT(summary[0]["bytes"].get<int64_t>(), 0) << "the relay received the capture's stream";
  EXPECT_EQ(summary[0]["fps"], 30);
  EXPECT_EQ(summary[0]["kbit"], 3000);
  EXPECT_EQ(summary[0]["quality"], "nativ");
}

TEST_F(Broadcast, StartFailuresLeaveNothingRunning) {
  // 8787 held by another program.
  vxnet::Socket holder = vxnet::tcpListen(vxnet::SockAddr::anyV6(8787), 4);
  ASSERT_NE(holder, vxnet::kInvalidSocket);
  EXPECT_EQ(startBroadcast(), (json{{"active", false}}));
  std::vector<json> errors = events("stream-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Stream-Start fehlgeschlagen: Port 8787 wird von einem anderen Programm belegt.");
  EXPECT_EQ(pidOf(relayProcess), 0u);
  EXPECT_EQ(logText().find("start: FEHLGESCHLAGEN"), std::string::npos);
  for (int id : {IDT_VIEWER_POLL, IDT_ADAPTIVE_BITRATE, IDT_ADDRESS_WATCH}) EXPECT_FALSE(timerArmed(id));
  vxnet::closeSocket(holder);

  // No relay program: the relay's text and log line.
  removeFile(joinPath(joinPath(appDir, "bin"), "varnix-media-relay"));
  EXPECT_EQ(startBroadcast(), (json{{"active", false}}));
  errors = events("stream-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Stream-Start fehlgeschlagen: Relay startet nicht. Laeuft Varnix doppelt (Electron-Version streamt)?");
  EXPECT_EQ(countOf(logText(), "start: FEHLGESCHLAGEN (Relay startet nicht - Port belegt? Electron-Varnix aktiv?)"),
            1u);

  // The hotkey: the window becomes the source; the sound cue says "on" even
  // though the start failed.
  hotkeyToggleBroadcast(0x3100007);
  EXPECT_EQ(settingValue(loadSettings(), "streamSource", ""), "window:51380231");
  auto all = page.takeEvents();
  std::vector<std::string> names;
  for (auto& [name, payload] : all)
    if (name != "broadcast-status") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"stream-source-changed", "stream-error", "stream-toggle-sound"}));
  EXPECT_EQ(all.back().second, (json{{"on", true}}));
  EXPECT_EQ(pendingCopyLink(), "");
}

TEST(BroadcastText, SummaryAndLink) {
  const json s = streamSummary(20000, 25000000, 2, 3, 1, json::object());
  EXPECT_EQ(s.dump(), R"({"avgMbit":10.0,"bytes":25000000,"durMs":20000,"fps":60,"kbit":8000,"peakViewers":2,)"
                      R"("quality":"auto","switches":1,"totalViewers":3})");
  EXPECT_EQ(streamSummary(0, 5, 0, 0, 0, json::object())["avgMbit"], 0.0);
  EXPECT_EQ(streamSummary(3000, 1000000, 0, 0, 0, json::object())["avgMbit"], 2.7);  // 2.67 rounded

  EXPECT_EQ(lanLink("192.168.1.20"), "http://192.168.1.20:8787/");
}

}  // namespace

}  // namespace vxshell
