// Children on Linux: forked by one thread that lives as long as the process
// (the parent-death signal follows the thread that forked), each in a process
// group of its own, waited for and killed through a pidfd.
#include "base/process/childprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process/process.h"

namespace vxshell {

struct ChildRef::State {
  int pidfd = -1;
  pid_t pid = 0;
  ~State();
};

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// waitid on the pidfd; the child stays a zombie (WNOWAIT) so that every
// reference can still read its end. True when it has ended.
bool waitEnded(int pidfd, bool block, siginfo_t& info) {
  for (;;) {
    info = {};
    const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                           WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r == 0) return info.si_pid != 0;
    if (errno != EINTR) return false;
  }
}

// The thread that forks every child. It never ends, so the parent-death
// signal of its children fires only when the process ends. Its state is
// never freed: it must outlive the static objects of the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();
    return *s;
  }
  template <class F>
  auto run(F&& job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::forward<F>(job));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // Signals go to the process's other threads; a child unblocks them again.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

std::optional<StartedChild> forkChild(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  // The child reports a failed exec through this pipe; a successful exec
  // closes it without a byte.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {pipefd[0], pipefd[1], errpipe[0], errpipe[1]}) ::close(fd);
    if (devnull >= 0) ::close(devnull);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull >= 0) ::dup2(devnull, 0);
    else ::close(0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    // Nothing else of the shell reaches the child, marked close-on-exec or not.
    if (errpipe[1] != 3) ::dup2(errpipe[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execvp(cargv[0], cargv.data());
    const int err = errno;
    ssize_t ignored = ::write(3, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before any kill
  ::close(pipefd[1]);
  ::close(errpipe[1]);
  if (devnull >= 0) ::close(devnull);
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(errpipe[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(errpipe[0]);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    return std::nullopt;
  }
  // Nobody else waits for this child, so the pid is still ours to open.
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    return std::nullopt;
  }
  auto state = std::make_shared<ChildRef::State>();
  state->pidfd = pidfd;
  state->pid = pid;
  return StartedChild{ChildRef(std::move(state)), ChildPipe(pipefd[0])};
}

}  // namespace

ChildRef::State::~State() {
  if (pidfd < 0) return;
  siginfo_t info;
  if (waitEnded(pidfd, false, info)) {
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    ::close(pidfd);
    return;
  }
  // Still running and nobody holds it any more: reap it when it ends, so that
  // it does not stay behind as a zombie.
  const int fd = pidfd;
  std::thread([fd] {
    siginfo_t i{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &i, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }).detach();
}

uint32_t ChildRef::pid() const { return state_ ? static_cast<uint32_t>(state_->pid) : 0; }

std::optional<uint32_t> ChildRef::wait() const {
  if (!state_) return std::nullopt;
  siginfo_t info;
  if (!waitEnded(state_->pidfd, true, info)) return std::nullopt;
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  return 128u + static_cast<uint32_t>(info.si_status);
}

bool ChildRef::running() const {
  if (!state_) return false;
  siginfo_t info;
  return !waitEnded(state_->pidfd, false, info);
}

bool ChildRef::terminate(uint32_t) const {
  if (!state_) return false;
  // The group id is the child's pid, which this reference keeps from reuse.
  const bool group = ::kill(-state_->pid, SIGKILL) == 0;
  const bool leader = pidfdSignal(state_->pidfd, SIGKILL) == 0;
  return group || leader;
}

std::size_t ChildPipe::read(char* buffer, std::size_t size) {
  if (!valid()) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void ChildPipe::close() {
  if (valid()) ::close(static_cast<int>(release()));
}

std::optional<StartedChild> startChildProcess(const std::string& commandLine) {
  const std::vector<std::string> argv = splitCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  return Spawner::instance().run([&argv] { return forkChild(argv); });
}

}  // namespace vxshell
