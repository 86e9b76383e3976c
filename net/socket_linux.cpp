// POSIX sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "net/native_addr.h"
#include "net/socket.h"

namespace vxnet {

namespace {

int fdOf(Socket s) { return static_cast<int>(s); }

// An unlimited value, or one too large for an int, becomes INT_MAX.
int limitValue(rlim_t v) { return v == RLIM_INFINITY || v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Reports the failed step with errno's text, closes fd; kInvalidSocket.
Socket fail(std::string* error, const char* what, int fd) {
  // The text is built before the close, which may change errno.
  if (error) *error = std::string(what) + ": " + strerror(errno);
  if (fd >= 0) ::close(fd);
  return kInvalidSocket;
}

// A socket of the family that `local` needs; an IPv6 one is dual-stack.
int openSocket(const SockAddr& local, int type, sockaddr_storage& ss, socklen_t& len) {
  // The address decides the family, and ss is filled to match it, so the caller can pass ss and
  // len straight to bind or connect. type may carry flags such as SOCK_NONBLOCK.
  bool v6 = !local.isV4();
  len = native::toNative(local, v6, ss);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (v6) {
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

// Waits until fd is ready for `events` within timeoutMs; false on time-out
// or error.
bool waitFor(int fd, short events, int64_t deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The deadline is a point in time, so a signal does not extend the wait: interrupted after 400
    // of 1000 ms, it goes on for 600. Once it has passed, poll still looks once without waiting.
    int64_t left = deadline - monotonicMs();
    int r = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    // Also true for an error or a hang-up on fd; the caller's next call on it shows which.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool initSockets() { return true; }

Socket tcpListen(const SockAddr& local, int backlog, std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  int fd = openSocket(local, SOCK_STREAM, ss, len);
  if (fd < 0) return fail(error, "socket", -1);
  // Only connections in TIME_WAIT share the port: a second listener is
  // refused all the same.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // fail closes fd, so no path leaks the descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(error, "bind", fd);
  if (::listen(fd, backlog) != 0) return fail(error, "listen", fd);
  return fd;
}

Socket tcpConnect(const SockAddr& to, int timeoutMs, std::string* error) {
  int64_t deadline = monotonicMs() + timeoutMs;
  sockaddr_storage ss;
  socklen_t len;
  int fd = openSocket(to, SOCK_STREAM | SOCK_NONBLOCK, ss, len);
  if (fd < 0) return fail(error, "socket", -1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A non-blocking connect normally ends with EINPROGRESS and goes on in the background; any
    // other error is final.
    if (errno != EINPROGRESS) return fail(error, "connect", fd);
    if (!waitFor(fd, POLLOUT, deadline)) {
      // poll sets no errno when time runs out, so fail would otherwise report an unrelated text.
      errno = ETIMEDOUT;
      return fail(error, "connect", fd);
    }
    // The socket becomes writable when the attempt ends, whether it succeeded or not; SO_ERROR
    // holds the result, 0 for success.
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
      errno = err != 0 ? err : errno;
      return fail(error, "connect", fd);
    }
  }
  // Non-blocking mode was needed only for the timed connect.
  setNonBlocking(fd, false);
  return fd;
}

Socket acceptConnection(Socket listener, SockAddr* peer) {
  for (;;) {
    sockaddr_storage ss{};
    // accept4 overwrites len with the size of the address, so it is set anew in each round.
    socklen_t len = sizeof ss;
    int fd = ::accept4(fdOf(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer) {
        auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
        *peer = a ? *a : SockAddr{};
      }
      return fd;
    }
    // A signal or a connection aborted while queued is no reason to stop. Other errors end the
    // loop, among them the one accept4 gives after stopListener shut the listener down.
    if (errno != EINTR && errno != ECONNABORTED) return kInvalidSocket;
  }
}

Socket acceptPending(Socket listener, bool* outOfHandles, SockAddr* peer) {
  *outOfHandles = false;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // SOCK_NONBLOCK applies to the new socket, which on Linux does not inherit the mode of the
    // listener. The listener itself must already be non-blocking, or this call waits.
    int fd = ::accept4(fdOf(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (peer) {
        auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
        *peer = a ? *a : SockAddr{};
      }
      return fd;
    }
    // A connection that was reset while queued is gone: take the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    *outOfHandles = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    // With an empty queue errno is EAGAIN, so *outOfHandles stays false and the caller can wait
    // for the poller.
    return kInvalidSocket;
  }
}

long receiveNow(Socket s, void* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // Running out of data is normal here and must stay apart from kFailed, which tells the caller
    // that the connection is broken.
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long sendNow(Socket s, const void* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error, and so into kFailed, instead
    // of a SIGPIPE. The count may be less than size; the caller keeps the rest.
    ssize_t n = ::send(fdOf(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs) {
  int fd = fdOf(s);
  int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return 0;
    // A socket reported ready may still have nothing to read. MSG_DONTWAIT then gives EAGAIN, and
    // the loop waits again under the same deadline.
    ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return 0;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  }
}

bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs) {
  int fd = fdOf(s);
  const char* p = static_cast<const char*>(data);
  int64_t deadline = monotonicMs() + timeoutMs;
  while (size > 0) {
    // Sends first and polls only when the buffer is full. If 4 of 10 bytes fit, p moves on by 4
    // and the next round offers the other 6.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void shutdownSend(Socket s) {
  if (s != kInvalidSocket) ::shutdown(fdOf(s), SHUT_WR);
}

void closeSocket(Socket s) {
  if (s == kInvalidSocket) return;
  ::shutdown(fdOf(s), SHUT_RDWR);
  ::close(fdOf(s));
}

// close() alone does not wake a thread blocked in accept(), recv() or poll()
// on Linux; shutdown() does (also on an unconnected UDP socket, which it
// answers with ENOTCONN after the wake).
void stopListener(Socket s, const std::function<void()>& join) {
  if (s != kInvalidSocket) ::shutdown(fdOf(s), SHUT_RDWR);
  // join runs even when s is invalid, so the caller's thread is waited for in either case.
  if (join) join();
  if (s != kInvalidSocket) ::close(fdOf(s));
}

std::optional<SockAddr> localAddress(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<SockAddr> localAddressToward(const SockAddr& to) {
  sockaddr_storage ss;
  socklen_t len;
  int fd = openSocket(to, SOCK_DGRAM, ss, len);
  if (fd < 0) return std::nullopt;
  std::optional<SockAddr> local;
  // Connecting a datagram socket sends nothing but makes the kernel choose a route and a source
  // address, which localAddress then reads.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) local = localAddress(fd);
  ::close(fd);
  return local;
}

bool setNonBlocking(Socket s, bool on) {
  // The present flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(fdOf(s), F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fdOf(s), F_SETFL, flags) == 0;
}

bool setReceiveBuffer(Socket s, int bytes) {
  return ::setsockopt(fdOf(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool setSendBuffer(Socket s, int bytes) {
  return ::setsockopt(fdOf(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool setBroadcast(Socket s, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(fdOf(s), SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

Socket udpBind(const SockAddr& local, std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  int fd = openSocket(local, SOCK_DGRAM, ss, len);
  if (fd < 0) return fail(error, "socket", -1);
  // SO_REUSEADDR is not set here, so a port already taken makes the bind fail.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(error, "bind", fd);
  return fd;
}

long receiveFrom(Socket s, void* buffer, std::size_t capacity, SockAddr& from, int timeoutMs) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  // Without a time limit, a blocking socket waits in recvfrom itself (the
  // shutdown of stopListener ends that wait with 0 bytes from no address):
  // one system call per datagram. Otherwise a datagram already queued is
  // taken at once, and the poll comes only when there is none.
  int flags = timeoutMs < 0 ? 0 : MSG_DONTWAIT;
  // polled: poll has reported the socket, so the next receive is the last try. hangup: that report
  // included POLLHUP. With a limit of 50 ms and an empty queue the order is recvfrom, poll for up
  // to 50 ms, recvfrom.
  bool polled = false;
  bool hangup = false;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
      // An empty datagram still has a source address. No bytes and no address in a blocking
      // receive therefore mean the shutdown, hence -1; anything else without a usable address
      // counts as nothing received.
      if (!a) return n == 0 && len == 0 && flags == 0 ? -1 : 0;
      from = *a;
      return static_cast<long>(n);
    }
    if (errno == EBADF) return -1;
    // Without a time limit there is no remaining time to work out, so the receive simply starts
    // again.
    if (errno == EINTR && flags == 0) continue;
    // A UDP socket hangs up only once stopListener shut it down; what was
    // queued before is still read.
    if (polled) return hangup ? -1 : 0;
    // Only an empty queue or a signal leads on to the poll. Other errors give 0, and the caller
    // may call again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r <= 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    hangup = (p.revents & POLLHUP) != 0;
    polled = true;
    // The receive after the poll must not block, even without a time limit: the reported datagram
    // may be gone by then.
    flags = MSG_DONTWAIT;
  }
}

bool sendTo(Socket s, const SockAddr& to, const void* data, std::size_t size) {
  // The destination must be written in the socket's own family: an IPv6 socket gets IPv4 addresses
  // in mapped form. For an IPv6 destination on an IPv4 socket toNative gives 0, and nothing is
  // sent.
  auto local = localAddress(s);
  sockaddr_storage ss;
  socklen_t len = native::toNative(to, local && !local->isV4(), ss);
  if (len == 0) return false;
  return ::sendto(fdOf(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(size);
}

std::string lastErrorText() { return strerror(errno); }

int raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's fs.nr_open.
    if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = 1048576;
    // r changes only when the system accepts the new limit. With a soft limit of 1024 and a hard
    // one of 4096 the result is 4096, or 1024 if the call is refused.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return limitValue(r.rlim_cur);
}

int openFileLimit() {
  rlimit r{};
  return ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? limitValue(r.rlim_cur) : 1024;
}

int pollSockets(PollItem* items, std::size_t count, int timeoutMs) {
  constexpr std::size_t kOnStack = 64;
  pollfd stack[kOnStack];
  std::unique_ptr<pollfd[]> heap;
  pollfd* fds = stack;
  // Up to 64 items need no allocation; heap frees a larger array on return.
  if (count > kOnStack) {
    heap.reset(new pollfd[count]);
    fds = heap.get();
  }
  for (std::size_t i = 0; i < count; ++i) {
    short ev = 0;
    if (items[i].events & kPollIn) ev |= POLLIN;
    if (items[i].events & kPollOut) ev |= POLLOUT;
    // poll skips a negative descriptor, so an item with kInvalidSocket is never reported ready.
    fds[i] = pollfd{fdOf(items[i].socket), ev, 0};
    items[i].revents = 0;
  }
  int64_t deadline = monotonicMs() + timeoutMs;
  int r;
  for (;;) {
    // A negative limit is passed on as it is and deadline is not used; otherwise each round gets
    // only the time that is left.
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      int64_t left = deadline - monotonicMs();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    r = ::poll(fds, static_cast<nfds_t>(count), wait);
    if (r >= 0 || errno != EINTR) break;
  }
  // On time-out or error every revents is already 0 from the loop above.
  if (r <= 0) return r;
  for (std::size_t i = 0; i < count; ++i) {
    short re = fds[i].revents;
    unsigned out = 0;
    if (re & POLLIN) out |= kPollIn;
    if (re & POLLOUT) out |= kPollOut;
    // poll reports errors and hang-ups without being asked, so these bits can be set even when
    // events is 0.
    if (re & (POLLERR | POLLNVAL)) out |= kPollError;
    if (re & POLLHUP) out |= kPollHangup;
    items[i].revents = out;
  }
  return r;
}

}  // namespace vxnet
