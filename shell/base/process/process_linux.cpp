// Child processes on Linux: posix_spawn, pipes, own process group.
#include "base/process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace vxshell {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what the pipe holds right now (non-blocking) into out, up to the limit.
// Returns false once the pipe reached end of file.
bool drainAvailable(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    if (out.size() > kRunCapturedLimit) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN: nothing more for now
  }
}

}  // namespace

std::string runCaptured(const std::vector<std::string>& argv, int timeoutMs) {
  std::string out;
  if (argv.empty() || argv[0].empty()) return out;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return out;

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return out;
  }
  if (pid == 0) {
    // Child: own process group, so that a time-out ends everything it started;
    // it dies with the thread that started it. Only async-signal-safe calls.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    ::dup2(pipefd[1], 1);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  ::close(pipefd[1]);
  const int rd = pipefd[0];
  ::fcntl(rd, F_SETFL, ::fcntl(rd, F_GETFL) | O_NONBLOCK);

  const auto start = Clock::now();
  bool exited = false, eof = false;
  int status = 0;
  for (;;) {
    if (!eof) eof = !drainAvailable(rd, out);
    if (out.size() > kRunCapturedLimit) break;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      if (!eof) drainAvailable(rd, out);
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed > timeoutMs) break;
    // Wait up to 50 ms for output or the end of the child.
    if (!eof) {
      struct pollfd p {rd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else {
      ::usleep(10000);
    }
  }
  if (!exited) {
    // Time-out or output cap: end the child's whole process group.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(rd);
  if (out.size() > kRunCapturedLimit) out.resize(kRunCapturedLimit);
  return out;
}

std::string runCaptured(const std::string& commandLine, int timeoutMs) {
  return runCaptured(splitCommandLine(commandLine), timeoutMs);
}

}  // namespace vxshell
