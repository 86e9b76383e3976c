// The real varnix-shell under X (its own Xvfb when no display is set): it starts
// with the bundled page, and a second plain start brings it to the front.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil_x11.h"

namespace vxshell {

}  // namespace vxshell
extern char** environ;
namespace vxshell {
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, c[0], nullptr, nullptr, c.data(), environ) == 0 ? pid : -1;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(ShellDisplay, StartsWithThePageAndASecondStartShowsIt) {
  const fs::path root = fs::temp_directory_path() / ("vx-shell-display-" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1600x1000x24", false));
  const fs::path log = root / "run" / "varnix" / "varnix-stream.log";
  const pid_t shell = spawn({VARNIX_SHELL_EXE, "--appdir", VARNIX_UI_DIR});
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(waitFor([&] { return readAll(log).find("fensterzustand geladen: DATEI FEHLT/UNLESBAR") != std::string::npos; },
                      15000))
      << readAll(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A second plain start hands over an empty payload and ends with 0; the first shows its window.
  const pid_t second = spawn({VARNIX_SHELL_EXE});
  int status = -1;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitFor([&] { return readAll(log).find("show-main: zoom=0 fenster=") != std::string::npos; }, 10000))
      << readAll(log);
  // The first shell still runs.
  EXPECT_EQ(waitpid(shell, &status, WNOHANG), 0);
  kill(shell, SIGTERM);
  waitpid(shell, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

}  // namespace vxshell
