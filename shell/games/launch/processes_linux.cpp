// Processes on Linux: /proc. A native process is named by its executable link;
// a Windows program under Wine by the Windows path that Wine puts in its
// command line. Exit waits poll a pidfd.
#include "games/launch/processes.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/fileutil.h"
#include "games/launch/shortcut.h"

namespace vxshell {

namespace processes_os {

namespace {

// Nothing is returned when the link cannot be read, as for kernel threads or processes this user
// may not inspect. readlink writes no terminator, so the length comes from its result.
std::optional<std::string> exeLink(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  // The kernel adds this suffix once the running file has been unlinked, for example when an
  // update replaced it. Without the cut, "/opt/foo (deleted)" would no longer match the name
  // "foo".
  constexpr std::string_view deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

// The first element of the command line; empty for kernel threads.
std::string commandName(std::uint32_t pid) {
  const std::string cmdline = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments are separated by NUL bytes; without one, find gives npos and the whole text is
  // taken.
  return cmdline.substr(0, cmdline.find('\0'));
}

// A prefix test, so "wine", "wine64" and "wine-preloader" all count.
bool isWineLoader(const std::string& image) { return fileNameOf(image).rfind("wine", 0) == 0; }

bool namesWindowsProgram(const std::string& argv0) {
  const std::string lower = lowerName(argv0);
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
}

// Wine's "Z:" drive is the root of the file system.
std::string unixSpelling(const std::string& windowsPath) {
  // "Z:\games\foo.exe" becomes "/games/foo.exe". Paths on other drives, and names without a drive,
  // come back unchanged.
  if (windowsPath.size() < 3 || (windowsPath[0] != 'Z' && windowsPath[0] != 'z') || windowsPath[1] != ':' ||
      (windowsPath[2] != '\\' && windowsPath[2] != '/'))
    return windowsPath;
  std::string p = windowsPath.substr(2);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// A program with a slash is taken as it stands. One that is not found in PATH comes back
// unchanged, so its file name can still be used for matching.
std::string searchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = joinPath(dir, program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// The program that a desktop entry runs: its Exec's first argument, past an
// "env" with its variable assignments.
std::string desktopEntryProgram(const std::string& path) {
  const std::optional<DesktopEntry> entry = parseDesktopEntry(readTextFile(path));
  if (!entry || entry->type != "Application") return std::string();
  const auto args = desktopExecArguments(entry->exec);
  if (!args || args->empty()) return std::string();
  std::size_t i = 0;
  // For "env A=1 foo" i moves from 0 to 1, past the assignment to 2, and "foo" is looked up. When
  // nothing follows the assignments the result is "".
  if (fileNameOf((*args)[0]) == "env") {
    ++i;
    while (i < args->size() && (*args)[i].find('=') != std::string::npos) ++i;
  }
  return i < args->size() ? searchPath((*args)[i]) : std::string();
}

// Owns both descriptors once constructed. Its thread sleeps on the pidfd and on an eventfd that
// only the destructor writes to. The callback must not destroy its own wait, because the
// destructor would then join the thread it is running on.
class PidfdWait final : public ExitWait {
 public:
  PidfdWait(std::uint32_t pid, int pidfd, int wakefd, void (*onExit)())
      : ExitWait(pid), pidfd_(pidfd), wakefd_(wakefd), thread_([this, onExit] { run(onExit); }) {}
  ~PidfdWait() override {
    // The order matters: wake the thread, join it, then close. Closing first could leave the
    // thread polling descriptor numbers that have been reused for something else.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakefd_, &one, sizeof one);
    thread_.join();
    ::close(pidfd_);
    ::close(wakefd_);
  }
  bool exited() override {
    // A pidfd becomes readable when its process ends; the timeout of 0 makes this a query that
    // does not block.
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

 private:
  void run(void (*onExit)()) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, -1);
    } while (n < 0 && errno == EINTR);
    // When both descriptors are ready the wake-up wins, so a wait that is being destroyed does not
    // report an exit it sees at the same moment.
    if (n > 0 && !(fds[1].revents & POLLIN) && fds[0].revents) onExit();
  }
  // Members are initialised in declaration order, so the descriptors must stay above thread_: the
  // thread starts using them at once.
  int pidfd_, wakefd_;
  std::thread thread_;
};

}  // namespace

std::vector<ProcessEntry> snapshot() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Keeps only the entries that are numbers throughout; "self" stops the conversion at its first
    // letter and is skipped.
    if (!end || *end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(pid);
    const std::optional<std::string> image = exeLink(p.pid);
    // The command line is read only when the link gives no answer or names only the Wine loader.
    const std::string argv0 = (!image || isWineLoader(*image)) ? commandName(p.pid) : std::string();
    // An unreadable link falls back to the command line, and a Wine loader running an ".exe" is
    // listed under that program. A loader with any other command line keeps its own file name.
    if (!argv0.empty() && (!image || namesWindowsProgram(argv0))) p.exeName = fileNameOf(argv0);
    else if (image) p.exeName = fileNameOf(*image);
    // Kernel threads have neither a link nor a command line and drop out here.
    if (!p.exeName.empty()) out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> imagePath(std::uint32_t pid) {
  std::optional<std::string> image = exeLink(pid);
  if (!image) return std::nullopt;
  if (isWineLoader(*image)) {
    const std::string argv0 = commandName(pid);
    if (namesWindowsProgram(argv0)) {
      const std::string path = unixSpelling(argv0);
      // A program started as "wine game.exe" is named relative to the folder
      // it was started in.
      const bool relative = !path.empty() && path[0] != '/' && !(path.size() > 1 && path[1] == ':');
      const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
      char cwd[4096];
      const ssize_t n = relative ? ::readlink(link.c_str(), cwd, sizeof cwd - 1) : -1;
      // "game.exe" started in "/games/foo" gives "/games/foo/game.exe". For a path that is not
      // relative n is -1, and it is returned as it is, as is a relative one whose folder cannot be
      // read.
      return n > 0 ? joinPath(std::string(cwd, static_cast<std::size_t>(n)), path) : path;
    }
  }
  return image;
}

std::string shortcutTarget(const std::string& path) {
  const std::string lower = lowerName(path);
  if (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".desktop") == 0) return desktopEntryProgram(path);
  // Any path without the ".desktop" ending is read as a Windows shell link; bytes that do not
  // parse as one give "".
  const std::string bytes = readTextFile(path);
  return shellLinkTarget(bytes).value_or(std::string());
}

bool isShortcutExtension(std::string_view lowerExtension) {
  return lowerExtension == ".lnk" || lowerExtension == ".desktop";
}

bool isNativeProgram(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts. Directories also carry execute
  // bits, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::unique_ptr<ExitWait> startExitWait(std::uint32_t pid, void (*onExit)()) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // Fails when the process is already gone or the kernel has no pidfd support; the caller then
  // gets no wait at all.
  if (pidfd < 0) return nullptr;
  const int wakefd = ::eventfd(0, EFD_CLOEXEC);
  if (wakefd < 0) {
    ::close(pidfd);
    return nullptr;
  }
  // Starting the thread can throw. The destructor does not run for an object whose constructor
  // failed, so both descriptors are closed here.
  try {
    return std::make_unique<PidfdWait>(pid, pidfd, wakefd, onExit);
  } catch (...) {
    ::close(pidfd);
    ::close(wakefd);
    return nullptr;
  }
}

}  // namespace processes_os

}  // namespace vxshell
