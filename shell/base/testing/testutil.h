// Small helpers for the shell's tests: private folders and environment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"

namespace vxshell {

namespace testutil {

// Sets or removes a variable of this process's environment
// (testutil_linux.cpp / testutil_win.cpp).
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

// Points the temporary, data, local data and runtime folders of this process
// into `root` (its sub-folders tmp, data, local and run). The tests' main does
// it before any test.
void isolateProcessFolders(const std::string& root);

// Points the data folder of this process at `root` and its temporary folder
// at `temp`; sets `data` to the shell's data folder under `root` and `temp` to
// the folder that holds the stream log.
void pointFoldersAt(const std::string& root, std::string& temp, std::string& data);

// Polls the predicate every 50 ms until it holds or the time is up; its last
// answer.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A new empty folder under the system's temporary folder, in the platform's
// own spelling.
inline std::string freshDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::mt19937_64 rng(static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto base = std::filesystem::temp_directory_path();
  auto dir = base / ("varnix-test-" + tag + "-" + std::to_string(rng() % 1000000000ULL) + "-" +
                     std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::string s = toUtf8(dir.wstring());
  while (s.size() > 3 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Points the data folder and the temporary folder (and so the stream log) of
// this process at fresh folders.
struct IsolatedFolders {
  std::string root, data, temp;
  explicit IsolatedFolders(const std::string& tag) {
    root = freshDir(tag);
    temp = joinPath(root, "tmp");
    std::filesystem::create_directories(std::filesystem::path(toWide(temp)));
    pointFoldersAt(root, temp, data);
  }
  std::string log() const { return readTextFile(joinPath(temp, "varnix-stream.log")); }
};

// Runs the tests of this program with the folders of the process pointed into
// one fresh folder, which is removed when the tests end: no test writes into
// the user's real data folder or stream log, and none leaves a folder behind.
inline int runIsolatedTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  std::mt19937_64 rng(static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path root = fs::temp_directory_path() / ("varnix-test-run-" + std::to_string(rng() % 1000000000ULL));
  std::error_code ec;
  for (const char* sub : {"tmp", "data", "local", "run"}) fs::create_directories(root / sub, ec);
  fs::permissions(root / "run", fs::perms::owner_all, ec);
  isolateProcessFolders(toUtf8(root.wstring()));
  const int result = RUN_ALL_TESTS();
  fs::remove_all(root, ec);
  return result;
}

}  // namespace testutil

}  // namespace vxshell
