// Helpers of the launch tests: copies of the stand-in game under a game's name
// and their runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/fileutil.h"
#include "base/process/childprocess.h"
#include "base/testing/testutil.h"

namespace vxshell {

// A file-system path of a UTF-8 text, whatever the locale.
inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The stand-in game built beside the test program.
inline std::string standinPath() {
  const std::string self = currentExecutablePath();
  const std::filesystem::path p = utf8Path(self);
  const bool windows = p.extension() == L".exe";
  return pathUtf8(p.parent_path() / (windows ? "launch_standin.exe" : "launch_standin"));
}

// A copy of the stand-in as folder/name; the folder is created.
inline std::string copyStandin(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  fs::create_directories(fsPath(folder));
  const std::string target = joinPath(folder, name);
  fs::copy_file(fsPath(standinPath()), fsPath(target), fs::copy_options::overwrite_existing);
  return target;
}

// A run of a program started by the test itself, ended with the object.
class StandinRun {
 public:
  explicit StandinRun(const std::string& program) {
    started_ = startChildProcess("\"" + program + "\"");
  }
  ~StandinRun() { stop(); }
  StandinRun(const StandinRun&) = delete;
  StandinRun& operator=(const StandinRun&) = delete;
  std::uint32_t pid() const { return started_ ? started_->process.pid() : 0; }
  void stop() {
    if (!started_) return;
    started_->process.terminate(1);
    started_->process.wait();
    started_.reset();
  }

 private:
  std::optional<StartedChild> started_;
};

}  // namespace vxshell
