// The process lookups of the launch watcher and the external-game detection:
// running processes by executable name or by image folder, the executable name
// that belongs to a library path (a shortcut's target included), and the wait
// for a process's exit. Each lookup takes a fresh snapshot and keeps no state.
//
// Names and folders are compared lower-cased unit by unit (towlower).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// The lower-cased exe names of every process (UTF-8).
std::set<std::string> runningExeNames();
bool isProcessRunning(const std::string& exeName);
// The first process with that exe name, 0 when none.
std::uint32_t findPidByExeName(const std::string& exeName);
// Processes whose full image path lies in the folder or its subfolders (the
// folder ends with a separator before the comparison, so "Foo" never matches
// "Foobar"). A process whose image path cannot be read never matches.
bool isProcessRunningUnder(const std::string& folder);
std::uint32_t findPidUnderFolder(const std::string& folder);

// True for a shortcut's path: ".lnk", and on Linux also a ".desktop" entry.
bool isShortcutPath(const std::string& path);
// The target of a shortcut; "" when it cannot be read or names no target.
std::string shortcutTarget(const std::string& path);
// The file name of the game's executable, case kept: the path's own file name,
// or for a shortcut its target's, or, when the target cannot be read, the
// shortcut's stem followed by ".exe".
std::string exeNameFor(const std::string& path);
// The last component of a path, split at either separator (shortcut targets are
// Windows paths on every platform).
std::string fileNameOf(std::string_view path);
// towlower over every unit, UTF-8 in and out.
std::string lowerName(std::string_view text);
// True when the path names a program that the external-game detection follows:
// an ".exe", and on Linux also a native executable file.
bool isProgramPath(const std::string& path);

// A wait for one process's exit. The callback runs once, on a thread of the
// wait, when the process has ended; it must not take shellStateMutex.
class ExitWait {
 public:
  // Nothing when the process cannot be opened or the wait cannot be set up.
  static std::unique_ptr<ExitWait> start(std::uint32_t pid, void (*onExit)());
  virtual ~ExitWait() = default;  // stops waiting; never waits for the process
  virtual bool exited() = 0;      // the process has ended
  std::uint32_t pid() const { return pid_; }

 protected:
  explicit ExitWait(std::uint32_t pid) : pid_(pid) {}

 private:
  std::uint32_t pid_;
};

// Operating-system half (processes_linux.cpp / processes_win.cpp).
namespace processes_os {
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exeName;  // the executable's file name as the system names the process
};
// Every process; empty when no snapshot can be taken.
std::vector<ProcessEntry> snapshot();
// The full image path; nothing when the process cannot be opened or read.
std::optional<std::string> imagePath(std::uint32_t pid);
std::string shortcutTarget(const std::string& path);
bool isShortcutExtension(std::string_view lowerExtension);
bool isNativeProgram(const std::string& path);
std::unique_ptr<ExitWait> startExitWait(std::uint32_t pid, void (*onExit)());
}  // namespace processes_os

}  // namespace vxshell
