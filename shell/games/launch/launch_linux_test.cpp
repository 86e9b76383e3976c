// Launches on the Linux desktop: the foreground handed from the shell's window
// to the game's window under a window manager (Xvfb with openbox), Steam games
// started through the handler that the desktop registered for steam:// URLs,
// and games behind desktop entries.
#include "games/launch/launch.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/shellstate.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "games/launch/launch_fixture.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace vxshell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using DesktopLaunch = LaunchFixture;

// Takes the mutex itself, so it must not be called while the caller holds shellStateMutex.
bool listEmpty() {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return launchedGames.empty();
}

// A client of the test's X server: windows owned by a process id of its
// choice, and the active window as the window manager reports it.
class XClient {
 public:
  // Connects to the display named in the environment, so the virtual display has to be started
  // first. The other methods use the connection unchecked, which is why tests assert ok() right
  // away.
  XClient() : d_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The pid is a long because Xlib reads 32-bit property items from an array of longs. At 800x600
  // the window is above the 320x240 minimum of handForegroundTo.
  Window window(long pid) {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 800, 600, 0, 0, 0);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // Sends the same request as handForegroundTo. The window manager carries it out later, so
  // callers wait until active() reports the window.
  void activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }
  long activePid() {
    const unsigned long active = property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active ? static_cast<long>(property(active, "_NET_WM_PID", XA_CARDINAL)) : 0;
  }
  Window active() { return property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW); }

 private:
  // Reads a single item; a missing property or one of another type gives 0. activePid() thus
  // answers 0 both without an active window and for a window that names no owner.
  unsigned long property(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long v = 0;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
      v = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return v;
  }
  Display* d_;
};

TEST_F(DesktopLaunch, TheForegroundGoesFromTheShellsWindowToTheGamesWindowAndThePlaySessionEnds) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1280x800x24"));
  XClient x;
  ASSERT_TRUE(x.ok());
  // The window carries the test's own pid, and that is what handForegroundTo compares with
  // getpid() to decide that the shell is in front.
  const Window shell = x.window(static_cast<long>(::getpid()));
  x.activate(shell);
  // The launch must not begin earlier: with the shell's window not yet active, the handover would
  // count as settled and never be tried again.
  ASSERT_TRUE(testutil::waitUntil([&] { return x.active() == shell; }));

  const std::string game = copyStandin(joinPath(root, "Skyline"), "Skyline.exe");
  testutil::setEnv("VARNIX_STANDIN_WINDOW", "1");
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "4");
  ASSERT_EQ(launchGame(json::array({game})), json({{"success", true}}));
  // The clock moves before the first tick that can see the game, which yields the "+3s" of the
  // STARTED line.
  LaunchFixture::now += 3000;
  ASSERT_TRUE(tickUntil(firstStarted));
  // The game's window shows up a moment later; the one-second ticks of the
  // grace time hand the foreground to it.
  ASSERT_TRUE(tickUntil([] { return playtimeLog().find("FOREGROUND") != std::string::npos; }));
  const std::uint32_t pid = findPidByExeName("skyline.exe");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(testutil::waitUntil([&] { return x.activePid() == static_cast<long>(pid); }));
  LaunchFixture::now += 20000;
  // The game quits; its exit wait asks for the refresh at once.
  window.takeRefreshes();
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("skyline.exe"); }));
  EXPECT_TRUE(testutil::waitUntil([&] { return window.takeRefreshes() == 1; }));
  // One missed tick leaves a launched game in the list; the second one ends it.
  pollLaunchedGames();
  pollLaunchedGames();
  EXPECT_TRUE(listEmpty());
  const std::string log = playtimeLog();
  for (const char* line : {"  LAUNCH Skyline.exe kind=direct appid=-\n", "  STARTED nach +3s\n",
                           "  FOREGROUND an das Spielfenster uebergeben\n", "  ENDED - Dauer 20s\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  bool session = false;
  for (const auto& [channel, payload] : window.takeEvents())
    if (channel == "play-session") session = payload == json{{"gamePath", game}, {"durationMs", 20000}};
  EXPECT_TRUE(session);
}

// The shell has a window here too, but another one is active. The handover has to settle without
// touching it, even though the game opens a window of its own.
TEST_F(DesktopLaunch, TheForegroundIsLeftAloneWhenTheShellIsNotInFront) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1280x800x24"));
  XClient x;
  ASSERT_TRUE(x.ok());
  x.window(static_cast<long>(::getpid()));
  const Window other = x.window(1);
  x.activate(other);
  ASSERT_TRUE(testutil::waitUntil([&] { return x.active() == other; }));
  const std::string game = copyStandin(joinPath(root, "Skyline"), "SkylineB.exe");
  testutil::setEnv("VARNIX_STANDIN_WINDOW", "1");
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "3");
  ASSERT_EQ(launchGame(json::array({game})), json({{"success", true}}));
  ASSERT_TRUE(tickUntil(firstStarted));
  // Twenty ticks 50 ms apart give the game about a second of real time to open its window, so that
  // a wrong handover would have a chance to show.
  for (int i = 0; i < 20; ++i) {
    pollLaunchedGames();
    usleep(50000);
  }
  EXPECT_EQ(x.active(), other);
  EXPECT_EQ(playtimeLog().find("FOREGROUND"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    ASSERT_FALSE(launchedGames.empty());
    // The flag is set for a settled handover as well, so it tells that the tries are over, not
    // that the game got the foreground.
    EXPECT_TRUE(launchedGames[0].foregroundHandedOver);  // settled: no further tries
  }
  EXPECT_TRUE(testutil::waitUntil([] { return !isProcessRunning("skylineb.exe"); }));
}

TEST_F(DesktopLaunch, SteamGamesGoToTheHandlerOfSteamUrlsAndDesktopEntriesRunTheirProgram) {
  // A Steam installation with one game, and a recording handler for steam://.
  const std::string home = joinPath(root, "home");
  const std::string steamapps = joinPath(home, ".steam/steam/steamapps");
  fs::create_directories(fsPath(joinPath(steamapps, "common/Team Fortress 2")));
  // The installdir of the manifest matches the folder under common, which ties hl2.exe to app id
  // 440. The file itself is never run, since the launch goes out as a URL.
  ASSERT_TRUE(writeFile(joinPath(steamapps, "appmanifest_440.acf"),
                        "\"AppState\"\n{\n\t\"appid\"\t\t\"440\"\n\t\"name\"\t\t\"Team Fortress 2\"\n"
                        "\t\"installdir\"\t\t\"Team Fortress 2\"\n}\n"));
  const std::string game = joinPath(joinPath(steamapps, "common/Team Fortress 2"), "hl2.exe");
  ASSERT_TRUE(writeFile(game, "MZ"));
  testutil::setEnv("HOME", home);
  const std::string apps = joinPath(localAppDataDir(), "applications");
  const std::string recorder = copyStandin(joinPath(root, "bin"), "steam-recorder");
  ASSERT_TRUE(writeFile(joinPath(apps, "varnix-test-steam.desktop"),
                        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder +
                            " %u\nMimeType=x-scheme-handler/steam;\nNoDisplay=true\n"));
  // GIO looks up the default application for the steam scheme here, so the URL reaches the
  // recorder and no real Steam client.
  ASSERT_TRUE(writeFile(joinPath(apps, "mimeapps.list"),
                        "[Default Applications]\nx-scheme-handler/steam=varnix-test-steam.desktop\n"));
  const std::string record = joinPath(root, "handler.txt");
  testutil::setEnv("VARNIX_STANDIN_RECORD", record);
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "0");

  // With arguments the URL takes the run form: the quotes are gone after splitting, and each space
  // becomes %20, both between arguments and inside "a b". Without arguments it is the rungameid
  // form.
  const struct {
    json options;
    std::string url;
  } cases[] = {
      {json{{"args", "-novid \"a b\""}}, "steam://run/440//-novid%20a%20b"},
      {json::object(), "steam://rungameid/440"},
  };
  for (const auto& c : cases) {
    // A record left from the previous case would satisfy the wait below at once.
    removeFile(record);
    ASSERT_EQ(launchGame(json::array({game, c.options})), json({{"success", true}})) << c.url;
    // The first and the last line break differ once two lines are there: the working folder, then
    // the URL. Waiting for both avoids comparing a half-written record.
    ASSERT_TRUE(testutil::waitUntil([&] { return readTextFile(record).find('\n') != readTextFile(record).rfind('\n'); }))
        << c.url;
    EXPECT_EQ(readTextFile(record).substr(readTextFile(record).find('\n') + 1), c.url + "\n");
    std::lock_guard<std::mutex> lock(shellStateMutex);
    ASSERT_EQ(launchedGames.size(), 1u);
    EXPECT_EQ(launchedGames[0].steamAppId, "440");
    // Without emptying the records the launch of the next case could be refused as a second game,
    // and the size check would no longer hold.
    launchedGames.clear();
    launchedExeNames.clear();
  }
  EXPECT_NE(playtimeLog().find("  LAUNCH hl2.exe kind=steam appid=440\n"), std::string::npos) << playtimeLog();

  // A desktop entry: started as the desktop starts it, followed by its program.
  const std::string program = copyStandin(joinPath(root, "Starfall"), "starfall");
  const std::string entry = joinPath(root, "Starfall.desktop");
  // The log below names the program from the Exec line, not the entry, because the watcher has to
  // look for the process that really runs. The kind is still lnk, as for other shortcuts.
  ASSERT_TRUE(writeFile(entry, "[Desktop Entry]\nType=Application\nName=Starfall\nExec=\"" + program + "\" --fullscreen\n"));
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "3");
  removeFile(record);
  ASSERT_EQ(launchGame(json::array({entry})), json({{"success", true}}));
  ASSERT_TRUE(tickUntil(firstStarted));
  // The breaks on both sides make sure that --fullscreen arrived as an argument of its own.
  EXPECT_TRUE(testutil::waitUntil([&] { return readTextFile(record).find("\n--fullscreen\n") != std::string::npos; }));
  EXPECT_NE(playtimeLog().find("  LAUNCH starfall kind=lnk appid=-\n"), std::string::npos) << playtimeLog();
  // The program lies in the test's folder, which is removed at the end, so it should have quit by
  // then.
  EXPECT_TRUE(testutil::waitUntil([] { return !isProcessRunning("starfall"); }));
}

}  // namespace

}  // namespace vxshell
