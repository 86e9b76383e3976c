// The real varnix-shell under Xvfb and openbox: start-up writes the autostart
// and URL handler entries and runs the start probe; Alt+L typed with xdotool
// shows and hides the window; a second start with a deep link hands it over
// and shows the window; closing saves the window state, and the next start
// opens the window where it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"

namespace vxshell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testutil::captureCommand;
using testutil::spawnProcess;
using testutil::waitUntil;

// The visible top-level windows titled "Varnix".
std::string visibleShellWindow() {
  std::string out = captureCommand("xdotool search --onlyvisible --name '^Varnix$' 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

void press(const std::string& keys) {
  ASSERT_EQ(std::system(("xdotool keydown " + keys).c_str()), 0);
  std::this_thread::sleep_for(80ms);
  ASSERT_EQ(std::system(("xdotool keyup " + keys).c_str()), 0);
  std::this_thread::sleep_for(50ms);
}

}  // namespace

class ShellE2E : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"shell-e2e"};
  testutil::VirtualDisplay display;
  std::string ui;

  void SetUp() override {
    testutil::unsetEnv("DBUS_SESSION_BUS_ADDRESS");
    testutil::unsetEnv("XDG_CURRENT_DESKTOP");
    testutil::setEnv("XDG_DATA_HOME", joinPath(folders.root, "share"));
    ASSERT_TRUE(display.start("1600x1000x24"));
    ui = joinPath(folders.root, "ui");
    fs::create_directories(ui);
    ASSERT_TRUE(writeFile(joinPath(ui, "index.html"), "<!doctype html><title>Varnix</title><body>ui</body>"));
    fs::create_directories(folders.data);
    ASSERT_TRUE(writeFile(joinPath(folders.data, "app-settings.json"), R"({"autostart": true})"));
  }
  void TearDown() override { display.stop(); }
  pid_t startShell(std::vector<std::string> extra) {
    std::vector<std::string> argv = {VARNIX_SHELL_EXE, "--appdir", ui};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return spawnProcess(argv);
  }
  int waitExit(pid_t pid, int ms) {
    int status = 0;
    for (int i = 0; i < ms / 20; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
};

TEST_F(ShellE2E, StartUpHotkeyDeepLinkAndWindowState) {
  pid_t shell = startShell({"--minimized"});
  ASSERT_TRUE(waitUntil([&] { return folders.log().find("startprobe: ") != std::string::npos; })) << folders.log();
  EXPECT_NE(folders.log().find("startprobe: dir=" + folders.data + " schreiben=ok ruecklesen=ok"), std::string::npos);
  EXPECT_NE(folders.log().find(" settings=ok(1 Schluessel) games=FEHLT"), std::string::npos) << folders.log();
  EXPECT_NE(readTextFile(joinPath(folders.root, "autostart/varnix.desktop"))
                .find(std::string("Exec=\"") + fs::canonical(VARNIX_SHELL_EXE).string() + "\" --minimized\n"),
            std::string::npos);
  EXPECT_EQ(captureCommand("xdg-mime query default x-scheme-handler/varnix"), "varnix-url-handler.desktop\n");
  EXPECT_TRUE(visibleShellWindow().empty()) << "started into the tray";

  // Alt+L shows the window, a second press (later than 700 ms) hides it.
  press("alt+l");
  EXPECT_TRUE(waitUntil([] { return !visibleShellWindow().empty(); }, 5000)) << folders.log();
  std::this_thread::sleep_for(1000ms);
  press("alt+l");
  EXPECT_TRUE(waitUntil([] { return visibleShellWindow().empty(); }, 5000)) << folders.log();

  // A second start with a deep link hands it over; the window is shown.
  pid_t second = startShell({"varnix://join/ab12"});
  EXPECT_EQ(waitExit(second, 10000), 0);
  EXPECT_TRUE(waitUntil([] { return !visibleShellWindow().empty(); }, 5000)) << folders.log();

  // Move the window, then close it (Alt+F4 through openbox): the state is saved.
  const std::string win = visibleShellWindow();
  ASSERT_FALSE(win.empty());
  ASSERT_EQ(std::system(("xdotool windowsize " + win + " 800 560 windowmove " + win + " 170 90").c_str()), 0);
  std::this_thread::sleep_for(1500ms);  // past the 800 ms save timer as well
  const std::string before = captureCommand("xdotool getwindowgeometry " + win);
  ASSERT_EQ(std::system(("xdotool windowactivate --sync " + win + " key alt+F4").c_str()), 0);
  EXPECT_EQ(waitExit(shell, 10000), 0) << folders.log();
  EXPECT_NE(folders.log().find("fensterzustand gespeichert (beenden): max=0"), std::string::npos) << folders.log();
  const std::string saved = readTextFile(joinPath(folders.data, "window-state.json"));
  EXPECT_NE(saved.find("\"width\": 800"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"height\": 560"), std::string::npos) << saved;

  // The next start opens the window at the saved place.
  shell = startShell({});
  ASSERT_TRUE(waitUntil([] { return !visibleShellWindow().empty(); }, 10000)) << folders.log();
  std::this_thread::sleep_for(500ms);
  const std::string geometry = captureCommand("xdotool getwindowgeometry " + visibleShellWindow());
  const std::string savedX = std::regex_replace(saved, std::regex(R"([\s\S]*"x": (-?\d+)[\s\S]*)"), "$1");
  const std::string savedY = std::regex_replace(saved, std::regex(R"([\s\S]*"y": (-?\d+)[\s\S]*)"), "$1");
  EXPECT_NE(folders.log().find("fensterzustand geladen: max=0 800x560@" + savedX + "," + savedY), std::string::npos)
      << folders.log();
  EXPECT_NE(geometry.find("Geometry: 800x560"), std::string::npos) << geometry;
  // Same place and size as before the close (the window id differs).
  EXPECT_EQ(geometry.substr(geometry.find('\n')), before.substr(before.find('\n')));
  testutil::stopProcess(shell);
}

}  // namespace vxshell
