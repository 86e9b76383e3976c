// POSIX sockets for the relay's socket layer.
#include "relay/netsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace vxrelay::net {

namespace {

// Wraps the system calls so that callers see byte counts and a few fixed codes instead of errno.
// TCP runs without blocking: a listener from tcpListen goes through setNonBlocking, the Poller
// tells when it or a connection is ready, and acceptPending, receiveNow and sendNow then work
// until nothing is left to do. Datagrams take the other path, a thread blocked in receiveDatagram
// that stopListener ends. Calls that a signal interrupts are repeated, except the Poller's wait,
// which just returns early.
int fdOf(Socket s) { return static_cast<int>(s); }

sockaddr_in ipv4Address(uint16_t port, bool loopbackOnly) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  return a;
}

// Clamps before the cast: 1048576 passes unchanged, while 4294967296 would otherwise turn into 0.
int limitValue(rlim_t v) { return v == RLIM_INFINITY || v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The tag of the poller's own wake descriptor.
constexpr uint64_t kWakeTag = UINT64_MAX;

}  // namespace

bool initSockets() { return true; }

// Address reuse is not set here, so binding a port that another UDP socket holds on this address
// fails.
Socket udpBindLoopback(uint16_t port, int receiveBufferBytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  int size = receiveBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = ipv4Address(port, true);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

Socket tcpListen(uint16_t port, bool loopbackOnly, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  // Has to be set before bind, which is where the kernel checks it.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4Address(port, loopbackOnly);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

// A datagram longer than capacity is cut: the count is what was stored and the rest is lost.
long receiveDatagram(Socket s, void* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, capacity, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool setNonBlocking(Socket s) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(fdOf(s), F_GETFL);
  return flags >= 0 && ::fcntl(fdOf(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

Socket acceptPending(Socket listener, bool* outOfHandles) {
  *outOfHandles = false;
  for (;;) {
    // SOCK_NONBLOCK applies to the new socket only; a listener still in blocking mode would make
    // this call wait.
    int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // A connection that was reset while queued is gone: take the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    *outOfHandles = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    // An empty queue (EAGAIN) also ends here, with *outOfHandles left false.
    return kInvalidSocket;
  }
}

// Capacity must be above 0: recv with no room returns 0, which reads as a closed peer.
long receiveNow(Socket s, void* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

// May take only part of the data: if 5000 of 8192 bytes fit, it returns 5000 and the caller has to
// send the rest later.
long sendNow(Socket s, const void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fdOf(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

int raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's fs.nr_open.
    if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = 1048576;
    // r changes only on success, so a refused raise reports the old soft limit. With soft 1024 and
    // hard 524288 the result is 524288 or 1024.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return limitValue(r.rlim_cur);
}

int openFileLimit() {
  rlimit r{};
  return ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? limitValue(r.rlim_cur) : 1024;
}

// epoll for the sockets, an eventfd for wake.
struct Poller::Impl {
  int epoll = -1;
  int wakeFd = -1;
  // One wait delivers at most 256 events; sockets beyond that stay ready and come with a later
  // wait.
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
  if (impl_->epoll >= 0) ::close(impl_->epoll);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  // Both or neither: ok() can test epoll alone, and the destructor does not close a descriptor
  // twice.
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
  // Changing comes first, as it is the frequent case; ENOENT means the socket is not watched yet
  // and is added. The tag UINT64_MAX is taken by the wake descriptor.
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, fdOf(s), &e) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fdOf(s), &e) == 0;
}

void Poller::forget(Socket s) { (void)::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, fdOf(s), nullptr); }

void Poller::wait(std::vector<Event>& events, int timeoutMs) {
  events.clear();
  // On an error or a signal n is -1, the loop is skipped and events stays empty, just as after a
  // timeout.
  int n = ::epoll_wait(impl_->epoll, impl_->ready.data(), static_cast<int>(impl_->ready.size()),
                       timeoutMs < 0 ? -1 : timeoutMs);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = impl_->ready[static_cast<std::size_t>(i)];
    if (e.data.u64 == kWakeTag) {
      // Reading sets the counter back to 0; otherwise the descriptor would stay readable and every
      // later wait would return at once. Three wakes before a wait add up to 3 and are cleared by
      // one read.
      uint64_t count;
      (void)!::read(impl_->wakeFd, &count, sizeof count);
      continue;
    }
    // epoll reports errors and hang-ups even for a socket watched for neither reading nor writing.
    events.push_back(Event{e.data.u64, (e.events & EPOLLIN) != 0, (e.events & EPOLLOUT) != 0,
                           (e.events & (EPOLLERR | EPOLLHUP)) != 0});
  }
}

// The counter keeps its value until it is read, so a wake that comes before the wait is not lost.
void Poller::wake() {
  uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
}

// close() alone does not wake a thread blocked in recv() on
// Linux; shutdown() does, and the descriptor is closed only after the join.
void stopListener(Socket s, const std::function<void()>& join) {
  if (s != kInvalidSocket) ::shutdown(fdOf(s), SHUT_RDWR);
  // Runs even without a valid socket, so the thread is joined in either case.
  if (join) join();
  if (s != kInvalidSocket) ::close(fdOf(s));
}

void shutdownSend(Socket s) {
  if (s != kInvalidSocket) ::shutdown(fdOf(s), SHUT_WR);
}

void closeSocket(Socket s) {
  if (s == kInvalidSocket) return;
  ::shutdown(fdOf(s), SHUT_RDWR);
  ::close(fdOf(s));
}

// The text must be a terminated string. Short forms such as "127.1" and bracketed ones such as
// "[::1]" are rejected.
bool isIpLiteral(const char* text) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, text, &v4) == 1 || ::inet_pton(AF_INET6, text, &v6) == 1;
}

}  // namespace vxrelay::net
