// What the game watchers cost per tick on this machine's process list: the
// snapshot of names, a name lookup and a folder lookup that find nothing (both
// walk every process; the folder lookup also reads each image path), and one
// external-game detection tick over a library of 500 games of which none runs.
// Prints medians of 200 runs and the ratio of the folder to the name lookup.
//
// usage: game_watch_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "games/launch/launch.h"
#include "games/launch/processes.h"

namespace vxshell {

namespace {

using Clock = std::chrono::steady_clock;

double medianMicros(const std::function<void()>& body, int runs = 200) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int run() {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("varnix-game-watch-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  fs::create_directories(appDataDir());
  nlohmann::json games = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    const std::string dir = (root / "games" / ("Game " + std::to_string(i))).string();
    games.push_back({{"name", "Game " + std::to_string(i)}, {"path", joinPath(dir, "Game" + std::to_string(i) + ".exe")},
                     {"hdr", i % 2 == 0}});
  }
  writeFile(joinPath(appDataDir(), "games.json"), games.dump());

  const std::size_t processes = runningExeNames().size();
  const double names = medianMicros([] { (void)runningExeNames(); });
  const double byName = medianMicros([] { (void)findPidByExeName("no-such-game.exe"); });
  const double byFolder = medianMicros([] { (void)findPidUnderFolder("/no/such/folder"); });
  const double tick = medianMicros([] { watchExternalGames(); });
  std::printf("process list: %zu distinct names\n", processes);
  std::printf("runningExeNames:          %8.1f us (median of 200)\n", names);
  std::printf("findPidByExeName (miss):  %8.1f us\n", byName);
  std::printf("findPidUnderFolder (miss):%8.1f us  (%.1fx the name lookup)\n", byFolder, byFolder / byName);
  std::printf("external tick, 500 games: %8.1f us\n", tick);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

}  // namespace vxshell

int main() { return vxshell::run(); }
