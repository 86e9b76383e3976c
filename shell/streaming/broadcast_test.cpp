// The broadcast controller against the real relay and the capture stand-in,
// in a network namespace of its own (CMake starts it so): the relay's ports
// and 8787 are fixed.
#include "streaming/broadcast.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "net/socket.h"
#include "streaming/admission/doorman.h"
#include "streaming/encoder/encoder.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/relaycontrol.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"
#include "streaming/viewer/viewertext.h"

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

  // The network phase (the router search ends after its window: there is
  // none) ends the opening; every change was pushed.
  ASSERT_TRUE(testutil::pumpUiUntil(
      [] {
        std::lock_guard<std::mutex> lock(broadcastStatusMutex);
        return broadcastStatus.value("opening", true) == false;
      },
      10000));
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

// A live bitrate change of the running broadcast reaches a player listening on
// the viewer server's event stream.
TEST_F(Broadcast, ALiveBitrateChangeReachesThePlayersEventStream) {
  ASSERT_EQ(startBroadcast().value("active", false), true) << logText();
  vxnet::Socket s = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(8787), 2000);
  ASSERT_NE(s, vxnet::kInvalidSocket);
  const std::string req = "GET /switch-events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(vxnet::sendAll(s, req.data(), req.size(), 2000));
  std::string got;
  auto readUntil = [&](const std::string& what) {
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      const long n = vxnet::receiveSome(s, buf, sizeof buf, 500);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return got.find(what) != std::string::npos;
  };
  ASSERT_TRUE(readUntil(":ok")) << got;
  ASSERT_TRUE(testutil::pumpUiUntil([] { return logText().find("nat: codec=") != std::string::npos; }, 10000))
      << logText();

  updateSettings([](AppSettings& st) { st["streamUploadKbit"] = 5000; });
  applyEncoderSettings(buildStreamParams(broadcastEncoder()));
  EXPECT_NE(logText().find("nat: Bitrate live -> 5000 kbit (kein Neustart)"), std::string::npos) << logText();
  EXPECT_TRUE(readUntil("\"kbit\":5000")) << got;
  EXPECT_NE(got.find("\"kind\":\"bitrate\""), std::string::npos) << got;
  vxnet::closeSocket(s);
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

// ---- the viewer poll and the relay's viewers --------------------------------

// A viewer's WHEP offer as a browser sends it, with no candidates: the relay
// makes the session and its tracks at once, and it stays "connecting".
std::string viewerOffer(const std::string& videoCodec) {
  const std::string fp =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  const std::string ice = "a=ice-ufrag:pOll\r\na=ice-pwd:pollpasswordpollpassword1\r\na=fingerprint:sha-256 " + fp +
                          "\r\na=setup:actpass\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" + ice +
         "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 " + videoCodec + "/90000\r\n" +
         (videoCodec == "H264" ? "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                               : "") +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n" + ice +
         "a=mid:1\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
}

constexpr const char* kChromeUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// The session id of a viewer that offered straight to the relay.
std::string offerToRelay(const std::string& videoCodec, const std::string& query) {
  LocalHttpResponse r = localHttpRequest(8889, "POST", "/live/whep" + query, "application/sdp", kChromeUa,
                                         viewerOffer(videoCodec));
  EXPECT_EQ(r.status, 201) << r.body;
  const std::string location = r.headers["Location"];
  return location.substr(location.rfind('/') + 1);
}

json relayJson(const std::string& path) {
  return json::parse(httpGet("http://127.0.0.1:9997" + path, "", 2000).body, nullptr, false);
}

std::string codecFile() { return readTextFile(tempPath(kCodecFileName)); }

// One poll as timer 102 runs it, applied on the (pumped) UI thread.
void pollOnce() {
  pollBroadcast();
  ASSERT_TRUE(testutil::pumpUiUntil([] { return !viewerPollRunning(); }, 20000));
}

// A connection taken off the listener within ms, else kInvalidSocket.
vxnet::Socket acceptWithin(vxnet::Socket listener, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    bool outOfHandles = false;
    vxnet::Socket s = vxnet::acceptPending(listener, &outOfHandles);
    if (s != vxnet::kInvalidSocket) return s;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return vxnet::kInvalidSocket;
}

json callChannel(const char* name, const json& args) {
  for (const ChannelRecord& c : streamingChannels())
    if (std::string(c.name) == name) return c.test(args) ? c.handler(name, args) : json(nullptr);
  ADD_FAILURE() << name;
  return nullptr;
}

TEST_F(Broadcast, AnAv1ViewerMakesTheCaptureProduceAv1UntilTheHoldEnds) {
  ASSERT_TRUE(startBroadcast().value("active", false)) << logText();
  // The capture stand-in reports what it can encode; the relay then offers
  // AV1 in the default codec mode.
  ASSERT_TRUE(testutil::pumpUiUntil([] { return logText().find("nat: codec=") != std::string::npos; }, 10000))
      << logText();
  if (logText().find("nat: codec=h264,av1") == std::string::npos)
    GTEST_SKIP() << "this machine's ffmpeg has no AV1 encoder";
  ASSERT_TRUE(testutil::pumpUiUntil([] { return logText().find("codec-push -> auto") != std::string::npos; }, 5000))
      << logText();
  EXPECT_EQ(codecFile(), "h264");
  pollOnce();
  EXPECT_EQ(codecFile(), "h264");
  EXPECT_EQ(countOf(logText(), "codec-bedarf"), 0u);

  const std::string session = offerToRelay("AV1", "?name=Ana&vid=1");
  EXPECT_EQ(relayJson("/v3/paths/get/live").value("needAV1", false), true);
  page.takeEvents();
  pollOnce();
  EXPECT_EQ(codecFile(), "h264+av1");
  EXPECT_EQ(countOf(logText(), "codec-bedarf -> h264+av1"), 1u);
  json pushed, joined;
  for (auto& [name, payload] : page.takeEvents()) {
    if (name == "broadcast-status") pushed = payload;
    if (name == "viewer-joined") joined.push_back(payload);
  }
  EXPECT_NE(pushed.value("quality", "").find(" AV1"), std::string::npos) << pushed.dump();
  EXPECT_EQ(pushed["viewers"], 1);
  EXPECT_EQ(joined, json::array({1}));
  EXPECT_NE(logText().find("viewer: 0 -> 1"), std::string::npos);
  // The capture program took the new codec text.
  EXPECT_TRUE(testutil::pumpUiUntil([] { return logText().find("video=h264+av1") != std::string::npos; }, 10000))
      << logText();

  // The viewer leaves: the file keeps AV1 (and H.264) for the hold time, then
  // follows the remaining demand.
  localHttpRequest(8889, "DELETE", "/live/whep/" + session, "", "", "");
  const auto left = std::chrono::steady_clock::now();
  pollOnce();
  EXPECT_EQ(codecFile(), "h264+av1");
  while (std::chrono::steady_clock::now() - left < 9s) {
    pollOnce();
    ASSERT_EQ(codecFile(), "h264+av1");
    testutil::pumpUiLoop(1000);
  }
  ASSERT_TRUE(testutil::pumpUiUntil(
      [] {
        pollOnce();
        return codecFile() == "h264";
      },
      8000));
  EXPECT_EQ(countOf(logText(), "codec-bedarf -> h264\n"), 1u) << logText();

  // The broadcast's summary counts the viewer who came and went.
  page.takeEvents();
  stopBroadcast();
  std::vector<json> summary = events("stream-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["peakViewers"], 1);
  EXPECT_EQ(summary[0]["totalViewers"], 1);
}

TEST_F(Broadcast, ViewerListKickAndPreviewAgainstTheRelay) {
  ASSERT_TRUE(startBroadcast().value("active", false)) << logText();
  const std::string viewer = offerToRelay("H264", "?vid=abc&name=Tom&sig=1");

  // The page's own preview goes through the relay too, and is no viewer.
  const json preview = callChannel("preview-whep", json::array({viewerOffer("H264")}));
  EXPECT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["answer"].get<std::string>().rfind("v=0\r\n", 0), 0u);
  const std::string previewPath = preview["session"].get<std::string>();
  EXPECT_EQ(previewPath.rfind("/whep/", 0), 0u) << previewPath;
  EXPECT_EQ(relayJson("/v3/webrtcsessions/list")["itemCount"], 2);

  const json listed = callChannel("list-viewers", json::array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], viewer);
  EXPECT_EQ(listed[0]["name"], "Tom");
  EXPECT_EQ(listed[0]["ip"], "(verbindet\xe2\x80\xa6)");
  EXPECT_EQ(listed[0]["ua"], describeUserAgent(kChromeUa));
  EXPECT_EQ(listed[0]["since"].get<int64_t>() % 1000, 0);

  // Ids that are no session id never reach the relay as path text.
  for (const char* bad : {"", "x y", "../../v3/config/codec", "a\r\nX: 1", "%00"})
    EXPECT_EQ(callChannel("kick-viewer", json::array({bad})), (json{{"ok", false}})) << bad;
  EXPECT_EQ(relayJson("/v3/webrtcsessions/list")["itemCount"], 2);
  // A still connecting viewer is kicked without a ban of its address text.
  EXPECT_EQ(callChannel("kick-viewer", json::array({viewer, "(verbindet\xe2\x80\xa6)", true})), (json{{"ok", true}}));
  EXPECT_FALSE(viewerIpBlocked("(verbindet\xe2\x80\xa6)"));
  EXPECT_EQ(callChannel("list-viewers", json::array()), json::array());
  EXPECT_EQ(callChannel("kick-viewer", json::array({viewer, "198.51.100.23", true})), (json{{"ok", false}}));
  EXPECT_TRUE(viewerIpBlocked("198.51.100.23"));  // blocked even though the kick failed
  EXPECT_EQ(callChannel("kick-viewer", json::array({42})), nullptr);

  // The preview ends through its session path; a path with other text ends
  // nothing.
  EXPECT_EQ(callChannel("preview-whep-stop", json::array({"/whep/../v3/x"})), true);
  EXPECT_EQ(relayJson("/v3/webrtcsessions/list")["itemCount"], 1);
  EXPECT_EQ(callChannel("preview-whep-stop", json::array({previewPath})), true);
  EXPECT_EQ(relayJson("/v3/webrtcsessions/list")["itemCount"], 0);

  // A relay that is gone: no viewers, and replies that say so.
  stopBroadcast();
  EXPECT_EQ(callChannel("list-viewers", json::array()), json::array());
  EXPECT_EQ(callChannel("preview-whep", json::array({"v=0"})),
            (json{{"ok", false}, {"answer", ""}, {"session", nullptr}}));
}

// Headless Chromium watching the bundled player through 8787 on the veth
// address (Chromium gathers no candidates on loopback alone). Ended by the
// destructor.
class ChromiumViewer {
 public:
  explicit ChromiumViewer(const std::string& url) {
    // A short folder: Chromium's singleton socket path lies below it.
    char folder[] = "/tmp/vxcrXXXXXX";
    if (!::mkdtemp(folder)) return;
    dir_ = folder;
    fs::create_directories(dir_ + "/profile");
    const std::string profile = dir_ + "/profile";
    log_ = dir_ + "/chromium.log";
    const std::string dataDir = "--user-data-dir=" + profile;
    std::vector<std::string> args = {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
                                     dataDir, url};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    env.push_back("TMPDIR=" + dir_);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawnp(&pid_, "chromium", &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  ~ChromiumViewer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return readTextFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string dir_, log_;
};

TEST_F(Broadcast, AChromiumViewerIsListedWithItsAddressAndKickedForGood) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  fs::create_symlink(fs::path(std::getenv("VARNIX_SOURCE_DIR")) / "ui" / "player.html",
                     fs::path(appDir) / "player.html");
  resetPlayerPageCache();
  ASSERT_TRUE(startBroadcast().value("active", false)) << logText();
  ChromiumViewer viewer("http://10.214.0.1:8787/?name=Lea");
  ASSERT_TRUE(viewer.started());
  // Chromium takes AV1: its picture flows once the poll has asked the
  // capture program for AV1.
  json listed;
  ASSERT_TRUE(testutil::pumpUiUntil(
      [&] {
        pollOnce();
        listed = callChannel("list-viewers", json::array());
        return listed.size() == 1 && listed[0]["ip"].get<std::string>().rfind("10.214.0.", 0) == 0 &&
               listed[0]["bytes"].get<int64_t>() > 0;
      },
      40000))
      << listed.dump() << relayJson("/v3/webrtcsessions/list").dump() << viewer.log().substr(0, 3000) << logText();
  EXPECT_EQ(listed[0]["name"], "Lea");
  // AV1 is produced; H.264, which nobody watches, may already have gone after
  // its hold time on a slow machine.
  EXPECT_NE(codecFile().find("av1"), std::string::npos) << codecFile();
  EXPECT_EQ(listed[0]["ua"].get<std::string>().rfind("Chrome", 0), 0u) << listed[0].dump();
  pollOnce();
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    EXPECT_EQ(broadcastStatus["viewers"], 1);
  }

  // The kick ends the real session and bans the address: the player's
  // next offers through 8787 from there are refused.
  const std::string ip = listed[0]["ip"];
  EXPECT_EQ(callChannel("kick-viewer", json::array({listed[0]["id"], ip, true})), (json{{"ok", true}}));
  EXPECT_TRUE(viewerIpBlocked(ip));
  EXPECT_EQ(relayJson("/v3/webrtcsessions/list")["itemCount"], 0);
  // The player tries again and stays out.
  testutil::pumpUiLoop(4000);
  pollOnce();
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    EXPECT_EQ(broadcastStatus["viewers"], 0) << relayJson("/v3/webrtcsessions/list").dump() << logText();
  }
}

// With admission on, two Chromium viewers with the invitation's key: one on
// this machine's loopback (a secure context: WebCrypto signs; its Origin
// makes it ask like any viewer), one over the veth address (plain http: the
// page signs by itself). Each waits at the door, asking again, until the host
// lets it in; then it plays through the real relay.
TEST_F(Broadcast, AdmittedViewersPlayWhileAnotherWaitsAtTheDoor) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  fs::create_symlink(fs::path(std::getenv("VARNIX_SOURCE_DIR")) / "ui" / "player.html",
                     fs::path(appDir) / "player.html");
  resetPlayerPageCache();
  updateSettings([](AppSettings& s) { s["streamDoorman"] = true; });
  ASSERT_TRUE(startBroadcast().value("active", false)) << logText();
  const std::string key = viewerKey();
  ASSERT_EQ(key.size(), 32u);
  auto pendingVid = [](const std::string& name) {
    for (const json& r : pendingDoormanRequests())
      if (r["name"] == name) return r["vid"].get<std::string>();
    return std::string();
  };
  auto playing = [&](const std::string& name) {
    pollOnce();
    for (const json& v : callChannel("list-viewers", json::array()))
      if (v["name"] == name && v["bytes"].get<int64_t>() > 0) return true;
    return false;
  };
  auto sessions = [&] { return relayJson("/v3/webrtcsessions/list")["itemCount"].get<int>(); };

  ChromiumViewer ada("http://127.0.0.1:8787/?name=Ada#vk=" + key);
  ASSERT_TRUE(ada.started());
  std::string adaVid;
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return !(adaVid = pendingVid("Ada")).empty(); }, 30000))
      << ada.log().substr(0, 3000) << logText();
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(callChannel("doorman-decide", json::array({adaVid, "allow"})), true);
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return playing("Ada"); }, 40000))
      << relayJson("/v3/webrtcsessions/list").dump() << ada.log().substr(0, 3000) << logText();

  ChromiumViewer bo("http://10.214.0.1:8787/?name=Bo#vk=" + key);
  ASSERT_TRUE(bo.started());
  std::string boVid;
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return !(boVid = pendingVid("Bo")).empty(); }, 30000))
      << bo.log().substr(0, 3000) << logText();
  EXPECT_NE(boVid, adaVid);
  // It keeps asking and stays out while the host has not decided.
  testutil::pumpUiLoop(7000);
  EXPECT_EQ(pendingVid("Bo"), boVid);
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(callChannel("doorman-decide", json::array({boVid, "allow"})), true);
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return playing("Bo"); }, 40000))
      << relayJson("/v3/webrtcsessions/list").dump() << bo.log().substr(0, 3000) << logText();
  EXPECT_TRUE(playing("Ada"));
  EXPECT_EQ(pendingDoormanRequests(), json::array());
  EXPECT_EQ(logText().find(key), std::string::npos);  // the key is never logged
}

TEST_F(Broadcast, AHungRelayNeitherBlocksTheUiNorGetsASecondPoll) {
  // An active broadcast whose control port accepts and never answers.
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = json{{"active", true}, {"viewers", 3}};
  }
  // The relay of the test before may still be on its way out.
  vxnet::Socket hung = vxnet::kInvalidSocket;
  for (int i = 0; i < 100 && hung == vxnet::kInvalidSocket; ++i) {
    hung = vxnet::tcpListen(vxnet::SockAddr::loopbackV4(9997), 8);
    if (hung == vxnet::kInvalidSocket) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(hung, vxnet::kInvalidSocket);
  vxnet::setNonBlocking(hung, true);
  pollBroadcast();
  EXPECT_TRUE(viewerPollRunning());
  vxnet::Socket first = acceptWithin(hung, 5000);
  ASSERT_NE(first, vxnet::kInvalidSocket);
  // The UI thread goes on; further ticks start nothing while the poll waits.
  bool ran = false;
  postUiTask([&] { ran = true; });
  testutil::pumpUiLoop(300);
  EXPECT_TRUE(ran);
  for (int i = 0; i < 3; ++i) pollBroadcast();
  EXPECT_EQ(acceptWithin(hung, 1000), vxnet::kInvalidSocket) << "a second poll was started";
  EXPECT_TRUE(viewerPollRunning());

  // The relay gives up: no viewers, and the next tick polls again.
  vxnet::closeSocket(first);
  vxnet::closeSocket(hung);
  ASSERT_TRUE(testutil::pumpUiUntil([] { return !viewerPollRunning(); }, 20000));
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    EXPECT_EQ(broadcastStatus["viewers"], 0);
  }
  EXPECT_NE(logText().find("viewer: 3 -> 0"), std::string::npos);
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
