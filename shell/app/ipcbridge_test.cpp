// The native half of the bridge and the event senders, on the real UI queue.
#include "host/ipcbridge.h"

#include "app/window.h"
#include "desktop/hotkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "host/dispatch.h"
#include "host/events.h"
#include "base/fileutil.h"
#include "host/channels.h"
#include "app/channels_host.h"
#include "base/testing/testutil.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

// What the test channels saw.
std::vector<std::string> g_ran;
// Written on a worker thread and read by the test on the UI thread, hence atomic.
std::atomic<bool> g_workerOffUi{false};

bool anyArgs(const json&) { return true; }
json echo(const std::string&, const json& args) {
  g_ran.push_back("echo");
  return args;
}
json onWorker(const std::string&, const json&) {
  g_workerOffUi = !onUiThread();
  return json{{"ran", "worker"}};
}
json throws(const std::string&, const json&) { throw std::runtime_error("boom"); }
json mistyped(const std::string&, const json&) {
  // A stored value of the wrong type raises inside a channel frame.
  const AppSettings s = json{{"osdScale", "gross"}};
  return json(settingValue<double>(s, "osdScale", 1.0));
}
// The literal is split because a hex escape takes every hex digit that follows, and b is one.
json badUtf8(const std::string&, const json&) { return json(std::string("a\xff" "b")); }
json workerFails(const std::string&, const json&) { throw std::runtime_error("worker fails"); }

struct Received {
  WindowHandle window;
  std::uint32_t message;
  json value;
  std::uint64_t wParam = 0;
};

// Gives a test five windows that record what they get into one list. The list is filled and
// counted on the UI thread, so it needs no lock. Messages only arrive while waitFor runs the loop.
class BridgeTest : public ::testing::Test {
 protected:
  std::vector<Received> received;
  WindowHandle mainW = 0, door = 0, bench = 0, osd = 0, editor = 0;
  WindowHandle make() {
    return createWindowHandle([this](WindowHandle w, UiMessage& m) {
      // With exceptions off, text that is not JSON becomes a discarded value instead of throwing
      // inside the window callback. Messages without JSON text are therefore checked by id and
      // wParam.
      received.push_back({w, m.id, json::parse(m.text, nullptr, false), m.wParam});
    });
  }
  void SetUp() override {
    initUiThread();
    installShellChannels();
    mainW = make();
    mainWindow = mainW;
    door = make();
    bench = make();
    // The osd and editor handles are not published to osdWindow and osdEditorWindow, so the
    // overlay senders start with no target.
    osd = make();
    editor = make();
    doorPopupWindow = door;
    workbenchWindow = bench;
  }
  void TearDown() override {
    // Puts the shell's own table back, since some tests replace it with theirs.
    installShellChannels();
    for (WindowHandle w : {mainW, door, bench, osd, editor}) destroyWindowHandle(w);
    mainWindow = 0;
    doorPopupWindow = 0;
    workbenchWindow = 0;
    osdWindow = 0;
    osdEditorWindow = 0;
  }
  PageSource mainPage() const { return {mainW, WM_SHELL_WEBMSG}; }
  // Runs the loop until `count` texts arrived or the time is up.
  void waitFor(size_t count, int maxMs = 5000) {
    // The helper thread never reads the list itself: every 5 ms it posts the check to the UI
    // queue, and that task sets stop. The thread then ends the loop. Running out of time ends it
    // the same way without a failure, so callers must check the size afterwards.
    std::atomic<bool> stop{false};
    std::thread t([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        postUiTask([&] {
          if (received.size() >= count) stop = true;
        });
      }
      quitUiLoop(0);
    });
    runUiLoop();
    // Also covers a loop that ended for another reason: the helper leaves its while loop and can
    // be joined.
    stop = true;
    t.join();
  }
};

TEST_F(BridgeTest, WorkerChannelsByExactName) {
  EXPECT_TRUE(isAsyncChannel("launch-game"));
  EXPECT_TRUE(isAsyncChannel("input-bridge-list-devices"));
  EXPECT_TRUE(isAsyncChannel("scan-games"));
  // The near misses rule out ignoring case and matching a prefix in either direction.
  EXPECT_FALSE(isAsyncChannel("Launch-game"));
  EXPECT_FALSE(isAsyncChannel("launch-gam"));
  EXPECT_FALSE(isAsyncChannel("launch-games"));
  EXPECT_FALSE(isAsyncChannel("get-app-settings"));
  EXPECT_FALSE(isAsyncChannel(""));
}

TEST(PageScript, VersionReplacedOnceAndGamepadBlockFollows) {
  const std::string s = buildPageScript("1.2.3");
  EXPECT_EQ(s.find("%SHELL_VERSION%"), std::string::npos);
  EXPECT_NE(s.find("'1.2.3'"), std::string::npos);
  // Compares the tail of the script, as long as the block itself, so nothing may follow the
  // gamepad block.
  EXPECT_EQ(s.substr(s.size() - std::string(gamepadBlockScript).size()), gamepadBlockScript);
  EXPECT_EQ(std::string(gamepadBlockScript).find('\n'), std::string::npos);
}

TEST_F(BridgeTest, InlineAndWorkerRepliesFollowTheIdRules) {
  g_ran.clear();
  // Replaces the whole table for this test. The worker row uses a name that isAsyncChannel
  // accepts.
  ASSERT_TRUE(installChannels({{1, "echo", anyArgs, echo}, {2, "launch-game", anyArgs, onWorker, ChannelRun::Worker}}));
  onWebMessage(R"({"id":7,"channel":"echo","args":[1,"a"]})", mainPage());
  onWebMessage(R"({"id":0,"channel":"echo","args":[]})", mainPage());       // send: no reply
  onWebMessage(R"({"id":-3,"channel":"echo","args":[]})", mainPage());      // negative: no reply
  onWebMessage(R"({"id":8,"channel":"echo","args":{"a":1}})", mainPage());  // object args: []
  onWebMessage(R"({"id":9,"channel":"nobody-knows","args":[]})", mainPage());
  onWebMessage(R"([1,2,3])", mainPage());   // not an object: dropped
  onWebMessage(R"(not json)", mainPage());  // dropped
  onWebMessage(R"({"id":0,"channel":"launch-game","args":[]})", mainPage());  // worker: reply with id 0
  waitFor(4);
  // Echo ran for ids 7, 0, -3 and 8: a message that gets no reply still runs its handler.
  EXPECT_EQ(g_ran.size(), 4u);
  // Eight messages give four replies: ids 7, 8 and 9 inline, then the worker's id 0. The worker
  // message is sent last, so its reply is expected last.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].value, json::parse(R"({"id":7,"result":[1,"a"]})"));
  EXPECT_EQ(received[1].value, json::parse(R"({"id":8,"result":[]})"));
  EXPECT_EQ(received[2].value, json::parse(R"({"id":9,"result":null})"));
  EXPECT_EQ(received[3].value, json::parse(R"({"id":0,"result":{"ran":"worker"}})"));
  EXPECT_TRUE(g_workerOffUi.load());
  for (auto& r : received) EXPECT_EQ(r.message, WM_SHELL_WEBMSG);
}

// The reply goes to the window and with the message that the page's host gave
// its view (the door popup WM_APP+4, the workbench WM_APP+3), inline and from
// a worker.
TEST_F(BridgeTest, RepliesGoWhereTheViewSaid) {
  onWebMessage(R"({"id":1,"channel":"x","args":[]})", PageSource{door, WM_SHELL_DOORMSG});
  onWebMessage(R"({"id":2,"channel":"x","args":[]})", PageSource{bench, WM_SHELL_WINMSG});
  // A worker channel, so the target has to be carried along to the other thread and back.
  onWebMessage(R"({"id":3,"channel":"group-status","args":[]})", PageSource{bench, WM_SHELL_WINMSG});
  waitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].window, door);
  EXPECT_EQ(received[0].message, WM_SHELL_DOORMSG);
  EXPECT_EQ(received[1].window, bench);
  EXPECT_EQ(received[1].message, WM_SHELL_WINMSG);
  EXPECT_EQ(received[2].message, WM_SHELL_WINMSG);
  EXPECT_EQ(received[2].value["result"], (json{{"active", false}, {"lastCode", ""}}));
}

TEST_F(BridgeTest, FailingHandlersAndBadTextYieldNull) {
  ASSERT_TRUE(installChannels({{1, "throws", anyArgs, throws},
                               {2, "mistyped", anyArgs, mistyped},
                               {3, "bad-utf8", anyArgs, badUtf8},
                               {4, "group-status", anyArgs, workerFails, ChannelRun::Worker}}));
  // A handler that throws still has to produce a reply, or the page would wait on that id without
  // an answer.
  onWebMessage(R"({"id":1,"channel":"throws","args":[]})", mainPage());
  onWebMessage(R"({"id":2,"channel":"mistyped","args":[]})", mainPage());
  onWebMessage(R"({"id":3,"channel":"bad-utf8","args":[]})", mainPage());
  onWebMessage(R"({"id":4,"channel":"group-status","args":[]})", mainPage());  // worker
  waitFor(4);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0].value["result"].is_null());
  EXPECT_TRUE(received[1].value["result"].is_null());
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD, while the text
  // around it survives. A strict JSON dump would throw here.
  EXPECT_EQ(received[2].value["result"], "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(received[3].value["result"].is_null());
}

// The shell's channel table behind the bridge: real
// answers, the worker channels too, and a mistyped value inside a channel
// frame gives null.
TEST_F(BridgeTest, ChannelTableAnswersBehindTheBridge) {
  testutil::IsolatedFolders folders("bridge-channels");
  resetSettingsStateForTests();
  ASSERT_TRUE(writeFile(settingsPath(), R"({"osdScale": 1.5})"));
  // Only the published handle is cleared, so wb-ctl finds no workbench; TearDown still destroys
  // the window through bench.
  workbenchWindow = 0;
  struct Case {
    const char* message;
    json result;
  } cases[] = {
      {R"({"id":1,"channel":"get-app-settings","args":[]})", json{{"osdScale", 1.5}}},
      {R"({"id":2,"channel":"set-app-settings","args":[{"streamAdaptive":"nein"}]})", nullptr},
      {R"({"id":4,"channel":"wb-ctl","args":["min"]})", nullptr},  // no workbench
      {R"({"id":5,"channel":"set-app-settings","args":["kein objekt"]})", nullptr},
      {R"({"id":6,"channel":"no-such-channel","args":[]})", nullptr},
      {R"({"id":7,"channel":"list-viewers","args":[]})", json::array()},               // worker
      {R"({"id":8,"channel":"group-status","args":[]})", json{{"active", false}, {"lastCode", ""}}},      // worker
  };
  for (const Case& c : cases) onWebMessage(c.message, mainPage());
  waitFor(std::size(cases));
  ASSERT_EQ(received.size(), std::size(cases));
  // Worker replies can overtake one another, so results are matched by id and not by position.
  std::map<std::int64_t, json> byId;
  for (const Received& r : received) byId[r.value["id"].get<std::int64_t>()] = r.value["result"];
  for (const Case& c : cases) {
    // An id without a reply would read as null here and pass for the cases that expect null, which
    // is why the count is checked first.
    const json& got = byId[json::parse(c.message)["id"].get<std::int64_t>()];
    EXPECT_EQ(got, c.result) << c.message;
  }
  // A successful set-app-settings also answers null, so only the log line shows that a call really
  // failed.
  EXPECT_NE(folders.log().find("ui: Kanal set-app-settings fehlgeschlagen"), std::string::npos) << folders.log();
}

// Channels reach the host's timers, the main window's messages and the
// subsystems' state.
TEST_F(BridgeTest, InstalledServicesReachTheHost) {
  testutil::IsolatedFolders folders("bridge-services");
  resetSettingsStateForTests();
  {
    // The block ends the lock before the channels are called, so a handler that reads the status
    // can take the mutex itself.
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = {{"active", true}};
  }
  // A stream setting that needs a restart arms the restart timer; one that
  // does not, does not.
  EXPECT_TRUE(dispatchInvoke("set-app-settings", json::array({{{"streamBufferMs", 80}}})).is_null());
  EXPECT_FALSE(timerArmed(IDT_STREAM_RESTART));
  // The nested braces build an argument list holding one object: [{"streamFps":30}].
  EXPECT_TRUE(dispatchInvoke("set-app-settings", json::array({{{"streamFps", 30}}})).is_null());
  EXPECT_TRUE(timerArmed(IDT_STREAM_RESTART));
  // The waitFor further down runs the UI loop, where a timer left armed could fire.
  killTimer(IDT_STREAM_RESTART);
  // While a broadcast is active the restart is refused, and the reply names streaming as the
  // reason.
  EXPECT_EQ(dispatchInvoke("restart-app", json::array()), (json{{"ok", false}, {"streaming", true}}));
  {
    // The status is global and TearDown does not reset it, so a stream left active would reach
    // later tests.
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = {{"active", false}};
  }
  // The workbench's buttons answer only while its window exists.
  EXPECT_EQ(dispatchInvoke("wb-ctl", json::array({"close"})), true);
  workbenchWindow = 0;
  EXPECT_TRUE(dispatchInvoke("wb-ctl", json::array({"close"})).is_null());
  // The tray icon and the hotkey table follow their settings (the main
  // window's record of the icon follows the icon: none without a tray host).
  trayIconShown = true;
  // The record was forced to true beforehand, so reading false afterwards proves that the call
  // updated it.
  EXPECT_TRUE(dispatchInvoke("set-app-settings", json::array({{{"startMinimized", false}, {"minimizeToTray", true}}}))
                  .is_null());
  EXPECT_FALSE(trayIconShown.load());
  // Forced again, because the step before left it false and the check would pass without any
  // update.
  trayIconShown = true;
  EXPECT_TRUE(dispatchInvoke("set-app-settings", json::array({{{"minimizeToTray", false}}})).is_null());
  EXPECT_FALSE(trayIconShown.load());
  EXPECT_EQ(dispatchInvoke("set-hotkey", json::array({"Alt+K", "toggle"})), (json{{"ok", true}}));
  const HotkeyTable bindings = currentHotkeyBindings();
  // Key codes for letters equal their upper-case ASCII value, so Alt+K must appear as vk 'K' with
  // alt as the only one of these three modifiers.
  EXPECT_TRUE(std::any_of(bindings.begin(), bindings.end(),
                          [](const HotkeyBinding& b) { return b.alt && !b.ctrl && !b.shift && b.vk == 'K'; }));
  // The analysis toggle is an application message to the main window.
  EXPECT_EQ(dispatchInvoke("analyze-toggle", json::array()), true);
  waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].window, mainW);
  EXPECT_EQ(received[0].message, WM_SHELL_ACTION);
  EXPECT_EQ(received[0].wParam, 6u);
}

TEST_F(BridgeTest, EventShapesAndAbsentSecondaryWindows) {
  // The senders return how many windows were reached. A single value travels as "payload", an
  // argument list as "payloads".
  EXPECT_EQ(sendToUi("a", nullptr), 1);
  EXPECT_EQ(sendToUiArgs("osd-setup-status", json::array({"x", 2})), 1);
  // Neither overlay window open: nothing is built or posted.
  EXPECT_EQ(sendToOsdWindows("osd-data", 1), 0);
  EXPECT_EQ(sendToOsdEditor("osd-edit", 1), 0);
  EXPECT_EQ(sendToAnalysisOsd("an-data", 1), 0);
  // Only the editor open: it alone receives.
  osdEditorWindow = editor;
  // One and not two, because osdWindow is still 0.
  EXPECT_EQ(sendToOsdWindows("osd-config", json{{"k", 1}}), 1);
  EXPECT_EQ(sendToWorkbench("wb-open", "report-1.json"), 1);
  waitFor(4);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].value, json::parse(R"({"channel":"a","payload":null})"));
  EXPECT_EQ(received[1].value, json::parse(R"({"channel":"osd-setup-status","payloads":["x",2]})"));
  EXPECT_EQ(received[2].message, WM_SHELL_WINMSG);
  EXPECT_EQ(received[3].window, bench);
  // A destroyed window's post fails.
  destroyWindowHandle(editor);
  // osdEditorWindow still holds the old handle, so this 0 comes from the failed post and not from
  // the check for an absent window.
  EXPECT_EQ(sendToOsdEditor("osd-edit", 1), 0);
  // Keeps TearDown from passing the destroyed handle a second time.
  editor = 0;
}

TEST_F(BridgeTest, TenThousandEventsFromAWorkerArriveInOrder) {
  std::thread worker([] {
    for (int i = 0; i < 10000; ++i) sendToUi("n", i);
  });
  waitFor(10000, 20000);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  worker.join();
  ASSERT_EQ(received.size(), 10000u);
  // ASSERT stops at the first event out of order, where EXPECT could report thousands.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(received[i].value["payload"], i);
}

}  // namespace

}  // namespace vxshell
