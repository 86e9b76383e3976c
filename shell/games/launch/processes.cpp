/*
 * Finds running processes by lower-cased executable name or by image folder, and works out which
 * executable a library path leads to. The name lookups walk a new processes_os::snapshot, and the
 * folder lookups also ask processes_os::imagePath for the processes they pass. Path questions are
 * answered from the file name where possible, with shortcut and native-program decisions left to
 * processes_os. No result is kept between calls, so a returned pid may already have ended when the
 * caller uses it.
 */
#include "games/launch/processes.h"

#include <cwctype>

#include "base/fileutil.h"

namespace vxshell {

// towlower follows the C locale, so the treatment of non-ASCII letters depends on the locale set
// in the process.
std::string lowerName(std::string_view text) {
  std::wstring w = toWide(text);
  for (wchar_t& c : w) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return toUtf8(w);
}

namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The dot is part of the result: "Foo.LNK" gives ".lnk", and a name without a dot gives "".
std::string lowerExtension(std::string_view path) {
  const std::string name = fileNameOf(path);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lowerName(name.substr(dot));
}

std::string folderPrefix(const std::string& folder) {
  std::string f = folder;
  if (f.empty() || f.back() != kPathSeparator) f += kPathSeparator;
  return lowerName(f);
}

// The first process under the folder, 0 when none.
std::uint32_t firstUnder(const std::string& folder) {
  const std::string prefix = folderPrefix(folder);
  for (const processes_os::ProcessEntry& p : processes_os::snapshot()) {
    const std::optional<std::string> image = processes_os::imagePath(p.pid);
    if (image && lowerName(*image).compare(0, prefix.size(), prefix) == 0) return p.pid;
  }
  return 0;
}

}  // namespace

// A path that ends in a separator gives "".
std::string fileNameOf(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::set<std::string> runningExeNames() {
  std::set<std::string> names;
  for (const processes_os::ProcessEntry& p : processes_os::snapshot()) names.insert(lowerName(p.exeName));
  return names;
}

std::uint32_t findPidByExeName(const std::string& exeName) {
  const std::string wanted = lowerName(exeName);
  for (const processes_os::ProcessEntry& p : processes_os::snapshot())
    if (lowerName(p.exeName) == wanted) return p.pid;
  // 0 can stand for "none" because ExitWait::start refuses it as a pid.
  return 0;
}

bool isProcessRunning(const std::string& exeName) { return findPidByExeName(exeName) != 0; }
bool isProcessRunningUnder(const std::string& folder) { return firstUnder(folder) != 0; }
std::uint32_t findPidUnderFolder(const std::string& folder) { return firstUnder(folder); }

bool isShortcutPath(const std::string& path) { return processes_os::isShortcutExtension(lowerExtension(path)); }

std::string shortcutTarget(const std::string& path) { return processes_os::shortcutTarget(path); }

std::string exeNameFor(const std::string& path) {
  const std::string name = fileNameOf(path);
  if (!isShortcutPath(path)) return name;
  const std::string target = shortcutTarget(path);
  if (!target.empty()) return fileNameOf(target);
  const auto dot = name.rfind('.');
  // "Foo.lnk" without a readable target becomes "Foo.exe".
  return name.substr(0, dot) + ".exe";
}

bool isProgramPath(const std::string& path) {
  const std::string lower = lowerName(fileNameOf(path));
  // A file named just ".exe" has no stem and does not count as a program by its name.
  if (lower.size() > 4 && endsWith(lower, ".exe")) return true;
  return processes_os::isNativeProgram(path);
}

std::unique_ptr<ExitWait> ExitWait::start(std::uint32_t pid, void (*onExit)()) {
  // The null callback is refused here, so startExitWait can call onExit without checking it.
  if (pid == 0 || !onExit) return nullptr;
  return processes_os::startExitWait(pid, onExit);
}

}  // namespace vxshell
