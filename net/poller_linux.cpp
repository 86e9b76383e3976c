// epoll for the sockets, an eventfd for wake.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "net/poller.h"

namespace vxnet {

namespace {

int fdOf(Socket s) { return static_cast<int>(s); }

// The tag of the poller's own wake descriptor.
constexpr uint64_t kWakeTag = UINT64_MAX;

}  // namespace

struct Poller::Impl {
  int epoll = -1;
  int wakeFd = -1;
  // One wait takes at most 256 events. Watching is level-triggered, so with 300 sockets ready the
  // other 44 come back in later waits.
  std::vector<epoll_event> ready = std::vector<epoll_event>(256);
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epoll >= 0 && impl_->wakeFd >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeTag;
    if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wakeFd, &e) == 0) return;
  }
  // Reached when either descriptor or the registration of wakeFd failed. Setting both to -1 makes
  // ok() false and keeps the destructor from closing them again.
  if (impl_->epoll >= 0) ::close(impl_->epoll);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  impl_->epoll = impl_->wakeFd = -1;
}

Poller::~Poller() {
  if (impl_->epoll >= 0) ::close(impl_->epoll);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

bool Poller::ok() const { return impl_->epoll >= 0; }

bool Poller::watch(Socket s, uint64_t tag, bool read, bool write) {
  epoll_event e{};
  e.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  e.data.u64 = tag;
  // Tries the change first; ENOENT means s is not registered yet, and only then is it added.
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, fdOf(s), &e) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fdOf(s), &e) == 0;
}

void Poller::forget(Socket s) { (void)::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, fdOf(s), nullptr); }

void Poller::wait(std::vector<Event>& events, int timeoutMs) {
  events.clear();
  // On failure, such as a signal (EINTR), n is -1: the loop is skipped and the caller gets no
  // events, as after a time-out.
  int n = ::epoll_wait(impl_->epoll, impl_->ready.data(), static_cast<int>(impl_->ready.size()),
                       timeoutMs < 0 ? -1 : timeoutMs);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = impl_->ready[static_cast<std::size_t>(i)];
    if (e.data.u64 == kWakeTag) {
      // The read sets the eventfd's counter back to zero, so several wakes end one wait. Left
      // unread, it would end every later wait at once.
      uint64_t count;
      (void)!::read(impl_->wakeFd, &count, sizeof count);
      continue;
    }
    events.push_back(Event{e.data.u64, (e.events & EPOLLIN) != 0, (e.events & EPOLLOUT) != 0,
                           (e.events & (EPOLLERR | EPOLLHUP)) != 0});
  }
}

void Poller::wake() {
  // The value is added to the counter, which stays set until wait reads it, so a wake sent before
  // the wait is not lost.
  uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
}

}  // namespace vxnet
