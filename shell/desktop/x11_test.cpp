// Against a real X server (Xvfb) with xdotool and openbox, and the desktop
// tools desktop-file-validate and xdg-mime.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/autostart.h"
#include "desktop/hotkeys.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "desktop/tray/trayicon.h"
#include "base/testing/testutil_traybus_linux.h"
#include "desktop/urlprotocol.h"
#include "desktop/windowstate.h"

namespace vxshell {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using testutil::captureCommand;
using testutil::spawnProcess;
using testutil::stopProcess;

// One X server with openbox for the whole binary.
class XServer : public ::testing::Environment {
 public:
  // A fatal failure here keeps gtest from running any test.
  void SetUp() override { ASSERT_TRUE(display.start()) << "Xvfb did not start"; }
  void TearDown() override { display.stop(); }
  testutil::VirtualDisplay display;
};

// The exit code of a shell command, or -1 when it did not end by a normal exit, such as by a
// signal.
int run(const std::string& cmd) {
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace

class HotkeyX11Test : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"x11keys"};
  testutil::MainWindowCapture window;
  void SetUp() override {
    // State of an earlier test is cleared before the shortcuts are registered, and the poll starts
    // last, so it begins with the defaults. An empty controller source replaces the system's,
    // which TearDown puts back after the poll has stopped.
    resetSettingsStateForTests();
    resetHotkeyPollerForTests();
    setControllerSource(ControllerSource{});
    registerHotkeys();  // the defaults: Alt+L 1, Alt+O 2, Alt+Shift+O 3, Alt+B 4, Alt+A 6
    startHotkeyPoll();
    // Gives the poll thread time to start before the first key.
    std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    stopHotkeyPoll();
    setControllerSource(systemControllerSource());
  }
  // Holds the keys for holdMs, then lets them go (the last first).
  void press(const std::string& keys, int holdMs = 80) {
    // An ASSERT in here ends only press, not the calling test; the failure is still recorded.
    ASSERT_EQ(run("xdotool keydown " + keys), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    std::string reversed;
    std::string rest = keys;
    std::vector<std::string> parts;
    // Splits at each plus sign: alt+shift+o becomes alt, shift, o, and is released as o shift alt,
    // so the letter goes up before its modifiers.
    for (std::size_t p; (p = rest.find('+')) != std::string::npos; rest = rest.substr(p + 1))
      parts.push_back(rest.substr(0, p));
    parts.push_back(rest);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) reversed += (reversed.empty() ? "" : " ") + *it;
    ASSERT_EQ(run("xdotool keyup " + reversed), 0);
    // The poll has to see the keys up, or the next press of the same shortcut would not count as
    // new.
    std::this_thread::sleep_for(60ms);
  }
  // Hands over what has collected since the last call, so each check sees its own presses.
  std::vector<int> taken() { return window.takeActions(); }
};

// Covers two rules of the poll: one action per press however long it lasts, and a shortcut fires
// only with exactly its own modifiers.
TEST_F(HotkeyX11Test, OncePerPressExactModifiers) {
  for (int i = 0; i < 3; ++i) press("alt+l");
  EXPECT_EQ(taken(), std::vector<int>({1, 1, 1}));
  press("alt+l", 400);  // held over many poll steps
  EXPECT_EQ(taken(), std::vector<int>({1}));
  press("ctrl+alt+l");
  press("shift+alt+l");
  press("l");
  EXPECT_EQ(taken(), std::vector<int>()) << "an extra or missing modifier never fires";
  press("alt+o");
  press("alt+shift+o");
  press("alt+a");
  EXPECT_EQ(taken(), std::vector<int>({2, 3, 6}));
  // Alt held while L is pressed twice: two rising edges.
  ASSERT_EQ(run("xdotool keydown alt"), 0);
  std::this_thread::sleep_for(50ms);
  // Alt stays down, so the new action must come from the letter's edge and not from the
  // modifier's.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run("xdotool keydown l"), 0);
    std::this_thread::sleep_for(60ms);
    ASSERT_EQ(run("xdotool keyup l"), 0);
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_EQ(run("xdotool keyup alt"), 0);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(taken(), std::vector<int>({1, 1}));
}

// Three shortcuts are replaced: F5 with Ctrl and F11 with Shift must work, the old Alt+L must be
// dead, and the unknown modifier Hyper must disable its entry and not leave a bare O.
TEST_F(HotkeyX11Test, ChangedShortcutsAndStreamWindow) {
  // F11 is in the server's key map: a key that xdotool must map first (F13 on Xvfb)
  // is remapped during the press, which a real keyboard never does.
  ASSERT_TRUE(writeFile(settingsPath(), json({{"toggleHotkey", "Ctrl+F5"}, {"streamHotkey", "Shift+F11"},
                                              {"osdHotkey", "Hyper+O"}})
                                            .dump()));
  // The settings are reset after the file is written and before the reload, so that the new
  // shortcuts are what reloadHotkeys finds.
  resetSettingsStateForTests();
  reloadHotkeys();
  std::this_thread::sleep_for(50ms);
  press("ctrl+F5");
  press("alt+l");
  press("o");
  press("shift+F11");
  EXPECT_EQ(taken(), std::vector<int>({1, 5}));
}

// Redirects the data folder below the test's root and removes the desktop variables by which
// xdg-mime chooses a desktop-specific method, so the result does not depend on the session running
// the tests.
class DesktopFilesTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"desktop"};
  void SetUp() override {
    resetSettingsStateForTests();
    testutil::setEnv("XDG_DATA_HOME", joinPath(folders.root, "share"));
    testutil::unsetEnv("XDG_CURRENT_DESKTOP");
    testutil::unsetEnv("DESKTOP_SESSION");
    testutil::unsetEnv("KDE_FULL_SESSION");
    testutil::unsetEnv("GNOME_DESKTOP_SESSION_ID");
  }
};

TEST_F(DesktopFilesTest, ValidEntriesAndDefaultHandler) {
  ASSERT_TRUE(writeFile(settingsPath(), R"({"autostart": true})"));
  resetSettingsStateForTests();
  setAutostart();
  // Starts with another program as the scheme's handler and an unrelated entry: registering must
  // replace the first and keep the second.
  ASSERT_TRUE(writeFile(joinPath(folders.root, "mimeapps.list"),
                        "[Default Applications]\nx-scheme-handler/varnix=other.desktop;\ntext/plain=ed.desktop\n"));
  registerUrlProtocol();
  const std::string autostart = joinPath(folders.root, "autostart/varnix.desktop");
  const std::string handler = joinPath(folders.root, std::string("share/applications/") + kUrlHandlerDesktopFile);
  ASSERT_TRUE(fileExists(autostart));
  ASSERT_TRUE(fileExists(handler));
  EXPECT_EQ(readTextFile(handler), urlHandlerDesktopEntry(currentExecutablePath()));
  for (const auto& f : {autostart, handler}) {
    // The exit code is echoed into the captured text, so one string carries both the messages and
    // the result.
    const std::string out = captureCommand("desktop-file-validate '" + f + "' 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << f << "\n" << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  EXPECT_EQ(captureCommand("xdg-mime query default x-scheme-handler/varnix 2>&1"),
            std::string(kUrlHandlerDesktopFile) + "\n");
  EXPECT_NE(readTextFile(joinPath(folders.root, "mimeapps.list")).find("text/plain=ed.desktop"), std::string::npos);
}

// ---- window state with a GTK window under openbox ----

namespace {
// Runs the pending GTK events, then tests done, and repeats with 10 ms pauses until it holds or
// the time is up. GTK delivers its signals from this loop, so a bare sleep would leave the window
// and tray code without events. The last test after the deadline catches a change made in the
// final round.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}
// The condition never holds, so events are pumped for the full time.
void settle(int ms = 300) {
  pumpUntil([] { return false; }, ms);
}
// False also before the widget has a GdkWindow.
bool isMaximized(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_MAXIMIZED);
}
}  // namespace

// Takes real windows through apply, show, move, maximize and save under the window manager, with
// mainWindowShown set so that saves write.
class WindowStateX11Test : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"x11win"};
  std::string startLogLine;  // of the last startWindow
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    mainWindowShown = true;
  }
  void TearDown() override { mainWindowShown = false; }
  // Follows the start order: read the text, apply it to the unshown window, then show. The caller
  // destroys the window. EXPECT is used because ASSERT cannot return from a function with a value.
  GtkWidget* startWindow() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Accepts every position, so a place off the screen is left for applyStartWindowState to
    // reject.
    const StartGeometry g =
        readStartGeometry(readTextFile(windowStateFilePath()), 96, [](int, int, int, int) { return true; });
    startLogLine = g.logLine;
    applyStartWindowState(w, g);
    gtk_widget_show_all(w);
    EXPECT_TRUE(pumpUntil([w] { return gtk_widget_get_mapped(w); }));
    settle();
    return w;
  }
};

TEST_F(WindowStateX11Test, RestoringLandsWhereSaved) {
  GtkWidget* w = startWindow();  // no file: defaults
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
  gtk_window_move(GTK_WINDOW(w), 210, 130);
  gtk_window_resize(GTK_WINDOW(w), 720, 510);
  ASSERT_TRUE(pumpUntil([w] {
    int x, y, a, b;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &a, &b);
    return x == 210 && y == 130 && a == 720 && b == 510;
  }));
  settle();
  saveWindowState(w, "aenderung");
  EXPECT_EQ(json::parse(readTextFile(windowStateFilePath())),
            json::parse(R"({"height":510,"maximized":false,"width":720,"x":210,"y":130})"));
  // Maximized: the restored rectangle and "maximized": true.
  gtk_window_maximize(GTK_WINDOW(w));
  ASSERT_TRUE(pumpUntil([w] { return isMaximized(w); })) << "the window manager did not maximize";
  settle();
  // The tracked normal rectangle is saved here; the current size would be the maximized one.
  saveWindowState(w, "beenden");
  EXPECT_EQ(json::parse(readTextFile(windowStateFilePath())),
            json::parse(R"({"height":510,"maximized":true,"width":720,"x":210,"y":130})"));
  EXPECT_NE(folders.log().find("fensterzustand gespeichert (beenden): max=1 showCmd=3 sichtbar=1"),
            std::string::npos);
  gtk_widget_destroy(w);
  settle(100);

  // The next start: maximized again, and back to the saved rectangle when restored.
  w = startWindow();
  EXPECT_EQ(startLogLine, "fensterzustand geladen: max=1 720x510@210,130");
  EXPECT_TRUE(pumpUntil([w] { return isMaximized(w); }));
  // Leaving the maximized state shows whether the stored rectangle reached the window manager as
  // the one to return to.
  gtk_window_unmaximize(GTK_WINDOW(w));
  EXPECT_TRUE(pumpUntil([w] {
    int x, y, a, b;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &a, &b);
    return !isMaximized(w) && x == 210 && y == 130 && a == 720 && b == 510;
  }));
  gtk_widget_destroy(w);

  // Not maximized: it opens at the stored place.
  ASSERT_TRUE(writeFile(windowStateFilePath(), R"({"height":400,"maximized":false,"width":500,"x":300,"y":250})"));
  w = startWindow();
  EXPECT_TRUE(pumpUntil([w] {
    int x, y, a, b;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &a, &b);
    return x == 300 && y == 250 && a == 500 && b == 400;
  }));
  gtk_widget_destroy(w);
  // A position off every monitor is ignored; the size stays.
  ASSERT_TRUE(writeFile(windowStateFilePath(), R"({"height":400,"width":500,"x":5000,"y":4000})"));
  w = startWindow();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  // Only the upper bounds are checked, since the window manager picks the place when no move is
  // asked for.
  EXPECT_LT(x, 1920);
  EXPECT_LT(y, 1080);
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 400);
  gtk_widget_destroy(w);
}

// Removing an icon that was never shown and announcing an update without one must both be
// harmless; the attempt is still logged, with trayOn=0.
TEST(TrayX11, WithoutTrayHostNoIconAndNothingBreaks) {
  testutil::IsolatedFolders folders("tray");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testutil::unsetEnv("DBUS_SESSION_BUS_ADDRESS");
  trayIconAdd();
  EXPECT_FALSE(trayIconVisible());
  trayIconRemove();
  showUpdateBalloon("1.2.3", true);
  EXPECT_FALSE(updateBalloonPending());
  EXPECT_NE(folders.log().find("update: Tray-Balloon anzeigen (trayOn=0, Neustart-Fall)\n"), std::string::npos);
}

// ---- tray with a session bus: a stand-in tray host and notification server ----

using testutil::TrayHostStandIn;

TEST(TrayX11, WithTrayHostIconBalloonAndClick) {
  testutil::IsolatedFolders folders("traybus");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testutil::PrivateSessionBus bus;
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  testutil::setEnv("DBUS_SESSION_BUS_ADDRESS", address);

  TrayHostStandIn host;
  host.start(address);
  // Both names must be there before the icon is added, or it could look for a host that has not
  // arrived yet.
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(host.m);
    return host.names == 2;
  }));
  testutil::MainWindowCapture window;
  std::vector<std::pair<std::int64_t, int>> clicks;
  const auto collect = [&] {
    for (auto& e : window.takeTrayEvents()) clicks.push_back(e);
  };

  trayIconAdd();
  // Adding twice must leave one icon; the registration count below checks it.
  trayIconAdd();
  EXPECT_TRUE(trayIconVisible());
  EXPECT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(host.m);
    return !host.registered.empty();
  })) << "the indicator never registered with the tray host";
  showUpdateBalloon("2.0.1", false);
  EXPECT_TRUE(updateBalloonPending());
  EXPECT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(host.m);
    return !host.notifications.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(host.m);
    EXPECT_EQ(host.registered.size(), 1u) << "one icon for two adds";
    ASSERT_EQ(host.notifications.size(), 1u);
    EXPECT_EQ(host.notifications[0], "Varnix 2.0.1 verfügbar|Ein Update steht bereit. Hier klicken, um es anzuzeigen.");
  }
  EXPECT_NE(folders.log().find("update: Tray-Balloon anzeigen (trayOn=1, Installer-Fall)\n"), std::string::npos);
  settle(200);  // the id of the notification arrives
  // It must add nothing: the comparison further down expects exactly the two clicks with id 7.
  host.clickNotification(99);  // somebody else's notification
  host.clickNotification(7);
  EXPECT_TRUE(pumpUntil([&] {
    collect();
    return clicks.size() >= 1;
  }));
  host.clickNotification(7);
  EXPECT_TRUE(pumpUntil([&] {
    collect();
    return clicks.size() >= 2;
  }));
  // Each click of our own notification reaches the main window (which shows
  // itself and delivers the notice: window_test).
  EXPECT_EQ(clicks, (std::vector<std::pair<std::int64_t, int>>{{kTrayEventBalloonClick, 0},
                                                               {kTrayEventBalloonClick, 0}}));

  // Any other balloon, here from a worker thread: shown on the UI thread with
  // its own icon, the title cut to 63 UTF-16 units; its click is no longer the
  // update notice's.
  std::thread([] {
    showTrayBalloon(std::string(70, 'T'), "Bitte Ports freigeben.", BalloonIcon::Warning);
  }).join();
  EXPECT_TRUE(updateBalloonPending()) << "nothing is shown before the UI thread runs";
  EXPECT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(host.m);
    return host.notifications.size() == 2;
  }));
  EXPECT_FALSE(updateBalloonPending());
  showTrayBalloon("Kopiert", "Link", BalloonIcon::Info);
  EXPECT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(host.m);
    return host.notifications.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(host.m);
    EXPECT_EQ(host.notifications[1], std::string(63, 'T') + "|Bitte Ports freigeben.");
    EXPECT_EQ(host.icons, (std::vector<std::string>{"dialog-information", "dialog-warning", "dialog-information"}));
  }
  trayIconRemove();
  EXPECT_FALSE(trayIconVisible());
  // Without the icon no balloon, from any thread.
  showTrayBalloon("Kopiert", "Link", BalloonIcon::Info);
  std::thread([] { showTrayBalloon("Kopiert", "Link", BalloonIcon::Warning); }).join();
  // There is no event to wait for when nothing should happen, so the full time passes before the
  // count is checked.
  settle(300);
  {
    std::lock_guard<std::mutex> lock(host.m);
    EXPECT_EQ(host.notifications.size(), 3u);
  }
  // The loop ends while the bus still runs; locals are destroyed in reverse order, the host before
  // the bus.
  host.stopLoop();
  testutil::unsetEnv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace vxshell

using namespace vxshell;

// XInitThreads has to come before any other Xlib call. The X server environment is registered
// before the tests run, and gtest takes ownership of it, so nothing here deletes it.
int main(int argc, char** argv) {
  XInitThreads();  // GTK here and the hotkey poll thread each have an X connection
  ::testing::AddGlobalTestEnvironment(new XServer);
  return testutil::runIsolatedTests(argc, argv);
}
