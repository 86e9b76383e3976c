// The fixture of the launch tests: a fresh folder, an empty library and
// play-time log, the page events of a stand-in main window, and the watchers on
// a clock that only the test moves. The shared game records are emptied after
// each test.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/shellstate.h"
#include "base/testing/testutil.h"
#include "games/launch/hdr.h"
#include "games/launch/launch.h"
#include "games/launch/launch_testutil.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"

namespace vxshell {

class LaunchFixture : public ::testing::Test {
 public:
  static inline std::atomic<std::uint64_t> now{1000000};
  static std::uint64_t clock() { return now.load(); }
  static std::string playtimeLog() { return readTextFile(joinPath(appDataDir(), "playtime-log.txt")); }

 protected:
  void SetUp() override {
    root = testutil::freshDir("launch");
    std::filesystem::create_directories(fsPath(appDataDir()));
    removeFile(joinPath(appDataDir(), "playtime-log.txt"));
    library(nlohmann::json::array());
    setGameClock(clock);
  }
  void TearDown() override {
    setGameClock(nullptr);
    {
      std::lock_guard<std::mutex> lock(shellStateMutex);
      launchedGames.clear();
      launchedExeNames.clear();
      externalGames.clear();
    }
    hdrSwitchedForGame.store(false);
    for (const char* v : {"VARNIX_STANDIN_RECORD", "VARNIX_STANDIN_SECONDS", "VARNIX_STANDIN_WINDOW"})
      testutil::unsetEnv(v);
    killTimer(IDT_LAUNCH_WATCH);
    std::error_code ec;
    std::filesystem::remove_all(fsPath(root), ec);
  }
  void library(const nlohmann::json& games) {
    ASSERT_TRUE(writeFile(joinPath(appDataDir(), "games.json"), games.dump()));
  }
  // Ticks the watcher until the predicate holds (a game's process needs a
  // moment to show up), the clock standing still.
  static bool tickUntil(const std::function<bool()>& done, int ms = 10000) {
    return testutil::waitUntil(
        [&] {
          pollLaunchedGames();
          return done();
        },
        ms);
  }
  // The first launch has been seen running.
  static bool firstStarted() {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    return !launchedGames.empty() && launchedGames[0].started;
  }

  std::string root;
  testutil::MainWindowCapture window;
};

}  // namespace vxshell
