/*
 * Drives the main window's portable logic without a real window and checks its effects. FakeNative
 * stands in for the platform half: it records calls as short words, keeps the texts meant for the
 * page, and holds window state that tests set by hand. MainWindowTest installs it behind the
 * window handle, with settings in a temporary folder. Work that goes through timers or posted
 * tasks shows up only after pump() has run the UI loop. Much of the state is global
 * (quitRequested, groupState, broadcastStatus, pendingDeepLink), so tests set or restore what they
 * depend on.
 */
#include "app/window.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "host/testutil_uiloop.h"
#include "base/streamlog.h"
#include "desktop/tray/trayicon.h"
#include "update/update.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/streaming.h"

namespace vxshell {

namespace {

// An empty value removes the variable on Windows, while elsewhere it stays set to an empty text.
// The 1 for setenv overwrites an existing value, as _putenv_s does anyway.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Records what the portable logic asks of the native window.
class FakeNative : public NativeMainWindow {
 public:
  // One word per recorded call, in call order, so tests can compare sequences as well as counts.
  std::vector<std::string> calls;
  // Tests write these directly; show() and hide() change only the visible and minimized flags, so
  // foreground stays whatever the test chose.
  bool isVisible = true, isMinimized = false, isMaximized = false, foreground = false, webView = true;
  std::vector<std::string> posted;
  bool visible() override { return isVisible; }
  bool minimized() override { return isMinimized; }
  bool maximized() override { return isMaximized; }
  bool isForeground() override { return foreground; }
  // Only Maximized and Restore get words of their own. Every other command is recorded as "show",
  // so a test cannot tell Default from Minimize here.
  void show(ShowCommand c) override {
    calls.push_back(c == ShowCommand::Maximized ? "show-max" : c == ShowCommand::Restore ? "restore" : "show");
    isVisible = true;
    isMinimized = false;
  }
  void hide() override {
    calls.push_back("hide");
    isVisible = false;
  }
  // Records the request and nothing else: no destroyed notification follows and the handle stays,
  // which lets one test close the window several times.
  void destroy() override { calls.push_back("destroy"); }
  void forceForeground() override { calls.push_back("foreground"); }
  void rememberPreviousForeground() override {}
  void restorePreviousForeground() override { calls.push_back("restore-previous"); }
  bool hasWebView() override { return webView; }
  bool webViewVisible() override { return true; }
  void setWebViewVisible(bool) override {}
  void layoutWebView() override {}
  void focusWebView() override {}
  void postToWebView(const std::string& json) override { posted.push_back(json); }
  std::string geometryText() override { return "fenster=0,0-10,10 client=0,0-10,10 arbeit=0,0-10,10"; }
  // Window ids for the hotkey test; `existing` lists the ids that count as open windows.
  std::int64_t ownId = 0, previousId = 0;
  std::vector<std::int64_t> existing;
  std::int64_t nativeId() override { return ownId; }
  std::int64_t previousForegroundId() override { return previousId; }
  bool nativeWindowExists(std::int64_t id) override {
    return std::find(existing.begin(), existing.end(), id) != existing.end();
  }
};

class MainWindowTest : public ::testing::Test {
 protected:
  FakeNative native;
  std::filesystem::path dir;
  void SetUp() override {
    initUiThread();
    // The tick count in the name gives each run a folder of its own unless two start within the
    // same millisecond.
    dir = std::filesystem::temp_directory_path() / ("vx-window-test-" + std::to_string(tickMs()));
    std::filesystem::create_directories(dir);
    // Both variables are set, one for Linux and one for Windows, and before appDataDir() is asked,
    // so that settings are not read from the user's own profile.
    setEnv("XDG_CONFIG_HOME", dir.string());
    setEnv("APPDATA", dir.string());
    std::filesystem::create_directories(appDataDir());
    resetSettingsStateForTests();
    createMainWindowHandle(&native);
    // The log may already hold text from earlier tests; logged() counts only what comes after this
    // length.
    logStart = readTextFile(streamLogPath()).size();
    quitRequested = false;
    mainWindowShown = false;
  }
  void TearDown() override {
    // The handle goes while the fake is still installed. The pointer is cleared afterwards because
    // `native` is a member and dies with the fixture.
    destroyWindowHandle(mainWindow.load());
    mainWindow = 0;
    setNativeMainWindow(nullptr);
    std::error_code ec;
    // The overload with an error code does not throw, so a file still in use cannot fail the test
    // here.
    std::filesystem::remove_all(dir, ec);
  }
  // A failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // as failed.
  void writeSettings(const std::string& text) { ASSERT_TRUE(writeFile(settingsPath(), text)); }
  // Runs the UI loop for a while.
  void pump(int ms) { testutil::pumpUiLoop(ms); }
  // How often the stream log gained the text since the test began.
  int logged(const std::string& text) const {
    const std::string log = readTextFile(streamLogPath()).substr(logStart);
    int n = 0;
    // The search resumes one character after each match, so overlapping occurrences would count
    // too.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  int calls(const std::string& name) const {
    return static_cast<int>(std::count(native.calls.begin(), native.calls.end(), name));
  }
  std::size_t logStart = 0;
};

// The window is 400 by 300 with a band of 6 pixels: x from 0 to 5 is left, 394 to 399 is right,
// and y from 294 is the bottom. A corner needs both bands, so (5,5) is TopLeft while (6,5) is Top
// and (5,6) is Left.
TEST(FrameGeometry, HitTestTable) {
  struct Case {
    int x, y;
    HitCode expected;
  } cases[] = {
      {0, 0, HitCode::TopLeft},      {5, 5, HitCode::TopLeft},      {6, 5, HitCode::Top},
      {5, 6, HitCode::Left},         {394, 0, HitCode::TopRight},   {393, 5, HitCode::Top},
      {0, 294, HitCode::BottomLeft}, {399, 299, HitCode::BottomRight}, {200, 294, HitCode::Bottom},
      {200, 293, HitCode::Client},   {394, 150, HitCode::Right},    {393, 150, HitCode::Client},
      {200, 150, HitCode::Client},
  };
  for (const Case& c : cases) EXPECT_EQ(frameHitTest(c.x, c.y, 400, 300), c.expected) << c.x << "," << c.y;
}

TEST(FrameGeometry, MinimumSizeAndWebViewInsets) {
  // A dpi of 0 counts as 96. The others scale 700 by 500 with rounding: at 150 dpi, 700*150/96 =
  // 1093.75 gives 1094 and 500*150/96 = 781.25 gives 781.
  struct {
    int dpi, w, h;
  } cases[] = {{0, 700, 500}, {96, 700, 500}, {144, 1050, 750}, {150, 1094, 781}, {192, 1400, 1000}};
  for (auto& c : cases) {
    const PixelSize s = minimumTrackSize(c.dpi);
    EXPECT_EQ(s.width, c.w) << c.dpi;
    EXPECT_EQ(s.height, c.h) << c.dpi;
  }
  EXPECT_EQ(mulDiv(900, 144, 96), 1350);
  // Halves round away from zero, so -1.5 becomes -2, and a zero divisor yields -1 instead of a
  // crash.
  EXPECT_EQ(mulDiv(-3, 1, 2), -2);
  EXPECT_EQ(mulDiv(5, 1, 0), -1);
  // A normal window leaves 6 pixels free at the left, right and bottom but 3 at the top: 900-6 =
  // 894 and 600-6 = 594. The free strip is where the resize border can be grabbed.
  const PixelRect r = webViewBounds({0, 0, 900, 600}, false);
  EXPECT_EQ(r.left, 6);
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.right, 894);
  EXPECT_EQ(r.bottom, 594);
  // A maximized window has no resize border, so the web view fills the client area.
  const PixelRect m = webViewBounds({0, 0, 900, 600}, true);
  EXPECT_EQ(m.left, 0);
  EXPECT_EQ(m.bottom, 600);
}

// A link wins over --minimized wherever it stands in the payload, and the text before it is cut
// off. Without a link, --minimized means do nothing and everything else shows the window;
// "varnix:/" lacks the second slash and is no link.
TEST(HandOffPayload, DecisionTable) {
  struct {
    const char* payload;
    HandOff::Kind kind;
    const char* url;
  } cases[] = {
      {"", HandOff::Show, ""},
      {"--minimized", HandOff::Nothing, ""},
      {"--appdir C:\\ui --minimized", HandOff::Nothing, ""},
      {"x varnix://join/AB12", HandOff::Url, "varnix://join/AB12"},
      {"varnix://forward-help", HandOff::Url, "varnix://forward-help"},
      {"--minimized varnix://join/Q", HandOff::Url, "varnix://join/Q"},
      {"varnix:/", HandOff::Show, ""},
  };
  for (auto& c : cases) {
    const HandOff h = decideHandOff(c.payload);
    EXPECT_EQ(h.kind, c.kind) << c.payload;
    EXPECT_EQ(h.url, c.url) << c.payload;
  }
}

// Compared as whole texts, so key order and spacing matter. The code is in upper case whatever the
// case in the link.
const std::string kJoinAB12 = R"({"channel":"deep-join","payload":{"code":"AB12"}})";
const std::string kForwardHelp = R"({"channel":"show-forward-help","payload":null})";

TEST(StreamHotkey, TargetWindowTable) {
  // The hotkey's window is taken if it exists and is not the shell's own; otherwise the remembered
  // previous window steps in, but only for 0 or the shell itself, not for a window that has
  // closed.
  FakeNative native;
  native.ownId = 0x4000001;
  native.previousId = 0x2200005;
  native.existing = {0x4000001, 0x2200005, 0x3100007};
  struct Case {
    std::int64_t hotkeyWindow;
    std::int64_t target;
  } cases[] = {
      {0x3100007, 0x3100007},  // the game in front
      {0, 0x2200005},          // no foreground window: the one before the shell
      {0x4000001, 0x2200005},  // the shell itself was in front
      {0x5500009, 0},          // gone meanwhile: the chosen source stays
  };
  for (const Case& c : cases) EXPECT_EQ(broadcastHotkeyTarget(&native, c.hotkeyWindow), c.target) << c.hotkeyWindow;
  native.existing = {0x4000001};
  EXPECT_EQ(broadcastHotkeyTarget(&native, 0), 0);  // the remembered window closed
  EXPECT_EQ(broadcastHotkeyTarget(nullptr, 0x3100007), 0);
}

TEST_F(MainWindowTest, HandOffShowsOrPassesTheLinkOn) {
  native.isVisible = false;
  onMainCopyData("--minimized");
  EXPECT_TRUE(native.calls.empty());
  onMainCopyData("x varnix://join/AB12");  // the link shows the window and reaches the page
  EXPECT_TRUE(native.isVisible);
  // The window is shown at once, whereas the text for the page is checked only after the UI loop
  // has run.
  pump(50);
  EXPECT_EQ(native.posted, std::vector<std::string>{kJoinAB12});
  native.calls.clear();
  native.isVisible = false;
  onMainCopyData("");
  ASSERT_FALSE(native.calls.empty());
  // Only the first call is fixed, which leaves open what follows the show.
  EXPECT_EQ(native.calls[0], "show");
  EXPECT_TRUE(native.isVisible);
}

TEST_F(MainWindowTest, SecondToggleWithin700msHidesEvenWithoutForeground) {
  native.isVisible = false;
  native.foreground = false;  // another window keeps the foreground
  toggleMainWindowAt(10'000);
  EXPECT_TRUE(native.isVisible);
  native.calls.clear();
  // 10'699 - 10'000 = 699 ms, just inside the limit, so the toggle hides although `foreground` is
  // false. Without this rule a window that was refused the foreground could never be toggled away.
  toggleMainWindowAt(10'699);
  EXPECT_FALSE(native.isVisible);
  ASSERT_EQ(native.calls.size(), 2u);
  // The earlier window gets the foreground back before this one is hidden.
  EXPECT_EQ(native.calls[0], "restore-previous");
  EXPECT_EQ(native.calls[1], "hide");
  // The hide resets the tick, so the next toggle is not measured against the old show.
  EXPECT_EQ(lastToggleShowTick, 0u);
  // Shown again; 700 ms later without the foreground it counts as behind: show.
  toggleMainWindowAt(20'000);
  EXPECT_TRUE(native.isVisible);
  native.calls.clear();
  // Exactly 700 ms is already too late: the limit itself is excluded.
  toggleMainWindowAt(20'700);
  EXPECT_TRUE(native.isVisible);
  EXPECT_EQ(native.calls.front(), "show");
  // In front by the foreground itself: hide.
  native.foreground = true;
  toggleMainWindowAt(40'000);
  EXPECT_FALSE(native.isVisible);
}

TEST_F(MainWindowTest, CloseOrderWithAndWithoutMinimizeToTray) {
  std::vector<std::string>& calls = native.calls;
  const std::string saved = "fensterzustand NICHT gespeichert (beenden)";

  writeSettings(R"({"minimizeToTray": true})");
  onMainClose();
  EXPECT_EQ(calls, (std::vector<std::string>{"hide"}));

  // A mistyped stored value falls back to the default (off): the window closes.
  calls.clear();
  trayIconShown = true;
  {
    // The block releases the mutex before onMainClose() runs, since that call resets this very
    // state.
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = {{"code", "AB12"}};
  }
  // The group's "leave" goes to a closed loopback port, never out of the machine.
  writeSettings(R"({"minimizeToTray": "ja", "groupRelayUrl": "http://127.0.0.1:9/gruppe.php"})");
  onMainClose();
  EXPECT_EQ(calls, (std::vector<std::string>{"destroy"}));
  // Each attempt to save on closing writes this line. A count of 1 after two closes shows that the
  // earlier hide to the tray made no attempt.
  EXPECT_EQ(logged(saved), 1);  // the state is saved before the window goes
  EXPECT_FALSE(trayIconShown.load());
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    EXPECT_TRUE(groupState.is_null());
  }

  // "Beenden" from the tray menu closes for good even with minimizeToTray on.
  calls.clear();
  writeSettings(R"({"minimizeToTray": true})");
  onTrayMenuCommand(2);
  // The flag is expected right after the command, before the loop has run; the close itself is
  // checked after pump().
  EXPECT_TRUE(quitRequested.load());
  pump(100);
  EXPECT_EQ(calls, (std::vector<std::string>{"destroy"}));
  // The log is not cleared between the steps, so the expected count grows with each real close: 1,
  // 2, 3.
  EXPECT_EQ(logged(saved), 2);

  // So does the update's installation, through its shell action.
  calls.clear();
  // Reset by hand, or the check below would pass on the value left by the tray command.
  quitRequested = false;
  postShellAction(ShellAction::Quit);
  pump(100);
  EXPECT_TRUE(quitRequested.load());
  EXPECT_EQ(calls, (std::vector<std::string>{"destroy"}));
  EXPECT_EQ(logged(saved), 3);

  // "Öffnen" shows the window.
  calls.clear();
  native.isVisible = false;
  onTrayMenuCommand(1);
  EXPECT_TRUE(native.isVisible);
}

TEST_F(MainWindowTest, BurstOfMovesSavesOnce800msAfterTheLast) {
  const std::string saved = "fensterzustand NICHT gespeichert (aenderung)";
  std::uint64_t last = 0;
  // Eight moves 100 ms apart and a ninth at about 800 ms. Each restarts the 800 ms wait, so the
  // single save is due at about 1600 ms, well within the 2400 ms of the loop below.
  std::thread mover([&] {
    for (int i = 0; i < 8; ++i) {
      // Posted rather than called, because the handler and its timer belong to the UI thread.
      postUiTask([] { onMainExitSizeMove(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken before the post, so the measured wait also contains the time the task spends in the
    // queue.
    last = tickMs();
    postUiTask([] { onMainExitSizeMove(); });
  });
  std::uint64_t savedAt = 0;
  for (const std::uint64_t end = tickMs() + 2400; tickMs() < end;) {
    // Short slices keep savedAt accurate to roughly 10 ms.
    pump(10);
    if (!savedAt && logged(saved) > 0) savedAt = tickMs();
  }
  // Joining comes before `last` is read: it is a plain variable written by the other thread.
  mover.join();
  EXPECT_EQ(logged(saved), 1);
  // 20 ms of slack below for clock granularity, 500 ms above for a busy machine. Without a save,
  // savedAt stays 0 and the unsigned difference wraps to a huge number, which the upper bound
  // rejects.
  EXPECT_GE(savedAt - last, 780u);
  EXPECT_LT(savedAt - last, 1300u);
  EXPECT_FALSE(timerArmed(IDT_SAVE_WINDOW_STATE));
}

TEST_F(MainWindowTest, SizeEventsReachThePageButMinimizingDoesNothing) {
  // Minimizing must neither tell the page anything nor arm the timer that saves the window state.
  onMainSize(SizeKind::Minimized);
  pump(50);
  EXPECT_TRUE(native.posted.empty());
  EXPECT_FALSE(timerArmed(IDT_SAVE_WINDOW_STATE));
  onMainSize(SizeKind::Maximized);
  onMainSize(SizeKind::Restored);
  pump(50);
  ASSERT_EQ(native.posted.size(), 2u);
  EXPECT_EQ(native.posted[0], R"({"channel":"window-maximized","payload":null})");
  EXPECT_EQ(native.posted[1], R"({"channel":"window-unmaximized","payload":null})");
  EXPECT_TRUE(timerArmed(IDT_SAVE_WINDOW_STATE));
  // Stopped so that it cannot fire during the next step.
  killTimer(IDT_SAVE_WINDOW_STATE);
  // Without a web view the texts are dropped.
  native.webView = false;
  onMainSize(SizeKind::Maximized);
  pump(50);
  EXPECT_EQ(native.posted.size(), 2u);
  killTimer(IDT_SAVE_WINDOW_STATE);
}

TEST_F(MainWindowTest, DeepLinkTimerHandsTheLinkOverOnce) {
  pendingDeepLink = "varnix://join/ZZ99";
  armTimer(IDT_DEEP_LINK, 30);
  // 200 ms is several times the 30 ms period, so a timer that kept running would post again and
  // the exact comparison would fail.
  pump(200);
  EXPECT_EQ(native.posted, (std::vector<std::string>{R"({"channel":"deep-join","payload":{"code":"ZZ99"}})"}));
  EXPECT_TRUE(pendingDeepLink.empty());
  EXPECT_FALSE(timerArmed(IDT_DEEP_LINK));
}

// The restart timer after a stream setting changed: while a broadcast runs it
// brings the capture program to the stored settings (here none runs, so it
// is started afresh: the page freezes its picture, the quality follows);
// without a broadcast it does nothing.
TEST_F(MainWindowTest, StreamRestartTimerAppliesTheSettingsDuringABroadcast) {
  // The capture program is looked up below this folder, so nothing real is started.
  appDir = dir.string();  // no capture program in its bin folder
  writeSettings(R"({"streamQuality": "nativ", "streamFps": 30, "streamUploadKbit": 6000})");
  // The counter runs on across tests, so only its increase is compared.
  const int switchesBefore = switchCount;
  // The idle pass comes first and must leave no quality text; the second then shows that the
  // running broadcast makes the difference.
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active);
    {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      broadcastStatus = {{"active", active}, {"encoder", "h264_amf"}};
    }
    native.posted.clear();
    armTimer(IDT_STREAM_RESTART, 30);
    pump(300);
    EXPECT_FALSE(timerArmed(IDT_STREAM_RESTART));
    std::string quality;
    {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      quality = broadcastStatus.value("quality", "");
    }
    const bool froze = std::any_of(native.posted.begin(), native.posted.end(),
                                   [](const std::string& p) { return p.find("switch-freeze") != std::string::npos; });
    EXPECT_EQ(froze, active);
    EXPECT_EQ(switchCount, switchesBefore + (active ? 1 : 0));
    // Built from the stored settings and the encoder in use: 6000 kbit becomes "6 Mbit" and
    // h264_amf becomes "AMF".
    EXPECT_EQ(quality, active ? "nativ \u00b7 30 fps \u00b7 6 Mbit \u00b7 AMF" : "");
  }
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  // The status is global, so it is set back to inactive for the tests that follow.
  broadcastStatus = {{"active", false}};
}

TEST_F(MainWindowTest, DeepLinksShowTheWindowAndReachThePage) {
  native.foreground = true;  // one show per link
  // The scheme matches in any case, the code is turned to upper case, and whatever follows it
  // after a slash is ignored; all three give the same message.
  for (const char* link : {"varnix://join/ab12", "VARNIX://JOIN/ab12", "varnix://join/ab12/extra?x=1"})
    handleUrlProtocol(link);
  // An empty code and a misspelt word are dropped without showing the window, which leaves 3 + 1 =
  // 4 shows below.
  handleUrlProtocol("varnix://join/");
  handleUrlProtocol("varnix://forward-hel");
  handleUrlProtocol("varnix://forward-help");
  pump(50);
  EXPECT_EQ(native.posted, (std::vector<std::string>{kJoinAB12, kJoinAB12, kJoinAB12, kForwardHelp}));
  EXPECT_EQ(calls("show"), 4);
}

TEST_F(MainWindowTest, TrayClicksReachTheWindowAndThePage) {
  native.foreground = true;
  native.isVisible = false;
  handleTrayEvent(kTrayEventLeftUp, 0);  // toggles the hidden window: shown
  EXPECT_TRUE(native.isVisible);
  native.calls.clear();
  rememberUpdateNotice({"update-available", {{"version", "3.1.0"}}, "3.1.0", false});
  // The first balloon click uses this mark up, so the second click falls through to the forward
  // help.
  setUpdateBalloonPending(true);
  handleTrayEvent(kTrayEventBalloonClick, 0);  // after an update balloon: the notice, once
  handleTrayEvent(kTrayEventBalloonClick, 0);  // after any other balloon: the forward help
  handleTrayEvent(0x0200, 0);                  // mouse move: nothing
  pump(50);
  // One show for each balloon click; the mouse move adds none.
  EXPECT_EQ(calls("show"), 2);
  EXPECT_EQ(native.posted,
            (std::vector<std::string>{R"({"channel":"update-available","payload":{"version":"3.1.0"}})", kForwardHelp}));
  EXPECT_FALSE(updateBalloonPending());
  EXPECT_EQ(logged("update: gemerkte Meldung (update-available) beim Fenster-Oeffnen zugestellt"), 1);

  // The commands of the menu that the tray host shows itself.
  native.isVisible = false;
  // The second argument carries the same command numbers as onTrayMenuCommand: 1 opens, 2 quits.
  handleTrayEvent(kTrayEventMenuCommand, 1);
  EXPECT_TRUE(native.isVisible);
  native.calls.clear();
  handleTrayEvent(kTrayEventMenuCommand, 2);
  EXPECT_TRUE(quitRequested.load());
  pump(100);
  EXPECT_EQ(calls("destroy"), 1);
}

}  // namespace

}  // namespace vxshell
