// For tests of what happens when a process has no descriptor left: while an
// instance lives, the soft limit sits just above the highest open descriptor
// and every free number below it is taken.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace vxnet::test {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    rlim_t open = 0;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) open = static_cast<rlim_t>(fd) + 1;
    rlimit tight = saved_;
    tight.rlim_cur = open;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    if (!ok_) return;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
  }
  ~NoFreeDescriptors() { release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // True when the limit could be set (and restored).
  bool ok() const { return ok_; }

  // Gives the descriptors and the limit back before the end of the scope.
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (ok_) ok_ = ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

}  // namespace vxnet::test
