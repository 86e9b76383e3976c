// Capture sources on a private X server with openbox and real X clients: the
// monitor that GDK reports, the windows that the capture stand-in lists, a
// capture program that is missing, hangs or is slow, and the pushes of the
// window-list check as windows open, change their title, come to the front,
// are hidden and close.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/testing/testutil_x11.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "streaming/sources/sources.h"
#include "streaming/streaming.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const json kMonitor = {
    {"value", "screen:0"}, {"label", "Bildschirm 1 – 1920×1080 · Haupt"}, {"icon", ""}, {"kind", "screen"}};

// An application folder whose tool folder holds the capture stand-in, a
// script in its place, or nothing.
std::string appWithStandIn() {
  const std::string dir = testutil::freshDir("sources");
  fs::create_directories(fs::path(dir) / "bin");
  fs::create_symlink(VARNIX_CAPTURE_NATIVE, fs::path(dir) / "bin" / "varnix-capture-native");
  return dir;
}
std::string appWithScript(const std::string& body) {
  const std::string dir = testutil::freshDir("sources");
  fs::create_directories(fs::path(dir) / "bin");
  const fs::path program = fs::path(dir) / "bin" / "varnix-capture-native";
  std::ofstream(program, std::ios::binary) << "#!/bin/sh\n" << body;
  fs::permissions(program, fs::perms::owner_all);
  return dir;
}

// The X windows whose name is exactly `title`.
std::vector<std::string> windowsNamed(const std::string& title) {
  std::vector<std::string> ids;
  std::string out = testutil::captureCommand("xdotool search --name '^" + title + "$' 2>/dev/null");
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) ids.push_back(out.substr(start, end - start));
  return ids;
}
std::string waitForWindow(const std::string& title) {
  std::vector<std::string> ids;
  testutil::waitUntil([&] { return !(ids = windowsNamed(title)).empty(); }, 10000);
  return ids.empty() ? std::string() : ids.front();
}

json entryLabelled(const json& list, const std::string& label) {
  for (const auto& e : list)
    if (e.value("label", "") == label) return e;
  return nullptr;
}

// An X client that ends with the test.
struct Client {
  pid_t pid = -1;
  explicit Client(const std::vector<std::string>& argv) : pid(testutil::spawnProcess(argv)) {}
  ~Client() { stop(); }
  void stop() {
    testutil::stopProcess(pid);
    pid = -1;
  }
};

// One X server for all tests of the program: GDK stays on the display it
// opened first.
class XDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(display_.start("1920x1080x24", true)) << "Xvfb did not start";
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  }
  void TearDown() override { display_.stop(); }

 private:
  testutil::VirtualDisplay display_;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new XDisplay);

using CaptureSourcesX11 = ::testing::Test;

TEST_F(CaptureSourcesX11, MonitorAndTheStandInsWindows) {
  initUiThread();
  appDir = appWithStandIn();
  Client note({"xmessage", "-title", "Quelle Eins", "hallo"});
  Client own({"xterm", "-T", "VARNIX", "-e", "sleep", "600"});
  Client library({"xterm", "-T", "Varnix - Bibliothek", "-e", "sleep", "600"});
  const std::string noteId = waitForWindow("Quelle Eins");
  const std::string libraryId = waitForWindow("Varnix - Bibliothek");
  ASSERT_FALSE(waitForWindow("VARNIX").empty());
  ASSERT_FALSE(noteId.empty());

  json list;
  ASSERT_TRUE(testutil::waitUntil([&] {
    list = listCaptureSources();
    return entryLabelled(list, "Quelle Eins").is_object() && entryLabelled(list, "Varnix - Bibliothek").is_object();
  })) << list.dump();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], kMonitor);
  EXPECT_EQ(list[1]["kind"], "window");  // monitors first
  EXPECT_EQ(entryLabelled(list, "Quelle Eins"),
            (json{{"value", "window:" + noteId}, {"label", "Quelle Eins"}, {"icon", ""}, {"kind", "window"}}));
  EXPECT_EQ(entryLabelled(list, "Varnix - Bibliothek")["value"], "window:" + libraryId);
  EXPECT_TRUE(entryLabelled(list, "VARNIX").is_null()) << "the product word alone is the shell's own window";
}

TEST_F(CaptureSourcesX11, MissingHangingAndSlowCapturePrograms) {
  initUiThread();
  // No capture program in the tool folder.
  appDir = testutil::freshDir("sources");
  EXPECT_EQ(listCaptureSources(), json::array({kMonitor}));

  // One that prints nothing and never ends is ended after the time-out.
  appDir = appWithScript("exec sleep 600\n");
  auto t0 = Clock::now();
  EXPECT_EQ(listCaptureSources(600), json::array({kMonitor}));
  const auto hung = Clock::now() - t0;
  EXPECT_GE(hung, std::chrono::milliseconds(600));
  EXPECT_LT(hung, std::chrono::seconds(5));

  // A slow one within the default time-out of 15 s is waited for; its
  // Windows-style line ends are read like plain ones.
  EXPECT_EQ(kCaptureListTimeoutMs, 15000);
  appDir = appWithScript("sleep 1.5\nprintf '42\\tSp\\303\\244t\\r\\n43\\tVarnix\\r\\n'\n");
  t0 = Clock::now();
  const json slow = listCaptureSources();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(slow, json::array({kMonitor, {{"value", "window:42"}, {"label", "Spät"}, {"icon", ""}, {"kind", "window"}}}));
  EXPECT_EQ(listCaptureSources(500), json::array({kMonitor}));
}

// The window-list check on the main window's timer (at a short period here),
// with the page's events recorded.
class WindowListPushes : public CaptureSourcesX11 {
 protected:
  testutil::MainWindowCapture page;

  void SetUp() override {
    appDir = appWithStandIn();
    windowListHash = 0;
    windowListBusy = false;
    mainWindowVisible = true;
    setTimerDispatch([](int id) {
      if (id == IDT_WINDOW_LIST) checkWindowList();
    });
    armTimer(IDT_WINDOW_LIST, 200);
  }
  void TearDown() override {
    killTimer(IDT_WINDOW_LIST);
    setTimerDispatch(nullptr);
    testutil::pumpUiUntil([] { return !windowListBusy.load(); }, 20000);
    mainWindowVisible = false;
  }

  // The "sources-updated" payloads pushed while the UI loop runs for `ms`.
  std::vector<json> pushesFor(int ms) {
    std::vector<json> pushes;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      testutil::pumpUiLoop(50);
      for (auto& [channel, payload] : page.takeEvents())
        if (channel == "sources-updated") pushes.push_back(payload);
    }
    return pushes;
  }
  // The pushes after a change: the first one, then whatever comes in the next
  // 2 s (ten checks, each long enough for a listing to finish).
  std::vector<json> pushesAfterChange() {
    std::vector<json> pushes;
    const auto end = Clock::now() + std::chrono::seconds(15);
    while (pushes.empty() && Clock::now() < end) pushes = pushesFor(100);
    for (auto& p : pushesFor(2000)) pushes.push_back(p);
    EXPECT_TRUE(testutil::pumpUiUntil([] { return !windowListBusy.load(); }, 5000));
    return pushes;
  }
};

TEST_F(WindowListPushes, OnePushPerChangeOfTheVisibleWindows) {
  // The first check only takes note.
  EXPECT_TRUE(pushesFor(1500).empty());
  EXPECT_NE(windowListHash, 0u);

  // A window opens.
  Client note({"xmessage", "-title", "Quelle Zwei", "hallo"});
  auto pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0][0], kMonitor);
  const std::string noteId = waitForWindow("Quelle Zwei");
  EXPECT_EQ(entryLabelled(pushes[0], "Quelle Zwei")["value"], "window:" + noteId) << pushes[0].dump();

  // A terminal whose program sets a longer title when told to.
  const std::string fifo = testutil::freshDir("fifo") + "/title";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Client term({"xterm", "-T", "Konsole", "-e", "sh", "-c",
               "read t < '" + fifo + "'; printf '\\033]2;%s\\007' \"$t\"; exec sleep 600"});
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(entryLabelled(pushes[0], "Konsole").is_object()) << pushes[0].dump();
  std::ofstream(fifo) << "Konsole mit neuem Titel\n";
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(entryLabelled(pushes[0], "Konsole").is_null()) << pushes[0].dump();
  EXPECT_TRUE(entryLabelled(pushes[0], "Konsole mit neuem Titel").is_object()) << pushes[0].dump();

  // The window below comes to the front.
  ASSERT_EQ(testutil::runProcess({"xdotool", "windowraise", noteId}), 0);
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);

  // Hidden (minimised), then closed.
  ASSERT_EQ(testutil::runProcess({"xdotool", "windowminimize", noteId}), 0);
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(entryLabelled(pushes[0], "Quelle Zwei").is_null()) << pushes[0].dump();
  term.stop();
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(entryLabelled(pushes[0], "Konsole mit neuem Titel").is_null()) << pushes[0].dump();

  // Nothing while the main window is hidden; the change is pushed once it is
  // shown again.
  mainWindowVisible = false;
  Client later({"xmessage", "-title", "Quelle Drei", "hallo"});
  ASSERT_FALSE(waitForWindow("Quelle Drei").empty());
  EXPECT_TRUE(pushesFor(1500).empty());
  mainWindowVisible = true;
  pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(entryLabelled(pushes[0], "Quelle Drei").is_object()) << pushes[0].dump();
}

TEST_F(WindowListPushes, TitleThatIsNotUtf8IsPushedReplaced) {
  appDir = appWithScript("printf '99\\tKaputt \\377\\376\\n7\\tHeil\\n'\n");
  EXPECT_TRUE(pushesFor(600).empty());
  Client note({"xmessage", "-title", "Quelle Vier", "hallo"});
  auto pushes = pushesAfterChange();
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(pushes[0].size(), 3u) << pushes[0].dump();
  EXPECT_EQ(pushes[0][1]["value"], "window:99");
  EXPECT_EQ(pushes[0][1]["label"], "Kaputt \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(pushes[0][2]["label"], "Heil");
  EXPECT_FALSE(windowListBusy.load());

  // And the next change is pushed as well.
  note.stop();
  pushes = pushesAfterChange();
  EXPECT_EQ(pushes.size(), 1u);
}

}  // namespace

}  // namespace vxshell
