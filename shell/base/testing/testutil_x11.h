// Test helpers for Linux: child processes and a private X server (Xvfb on a
// free display, optionally with openbox as window manager).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"

namespace vxshell {

namespace testutil {

// fork + exec of argv; the child's standard output goes to stdoutFd when given.
inline pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// SIGTERM and reap.
inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs argv to its end; its exit code, or -1.
inline int runProcess(const std::vector<std::string>& argv) {
  const pid_t pid = spawnProcess(argv);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command.
inline std::string captureCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Xvfb on a free display (it reports the number through -displayfd), with
// DISPLAY and the GDK backend set for this process; openbox on request.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { stop(); }

  bool start(const std::string& screen = "1920x1080x24", bool windowManager = true) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    xvfb_ = spawnProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    setEnv("DISPLAY", display_);
    setEnv("GDK_BACKEND", "x11");
    unsetEnv("WAYLAND_DISPLAY");
    if (windowManager) {
      wm_ = spawnProcess({"openbox", "--sm-disable"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
  }
  void stop() {
    stopProcess(wm_);
    stopProcess(xvfb_);
    wm_ = xvfb_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_;
};

}  // namespace testutil

}  // namespace vxshell
