// POSIX sockets for the relay's socket layer.
#include "relay/netsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vxrelay::net {

namespace {

int fdOf(Socket s) { return static_cast<int>(s); }

sockaddr_in ipv4Address(uint16_t port, bool loopbackOnly) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  return a;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until fd is ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool initSockets() { return true; }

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
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4Address(port, loopbackOnly);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kInvalidSocket;
  }
  return fd;
}

Socket acceptConnection(Socket listener) {
  for (;;) {
    int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kInvalidSocket;
  }
}

long receiveDatagram(Socket s, void* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, capacity, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs) {
  int fd = fdOf(s);
  int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    if (!waitFor(fd, POLLIN, static_cast<int>(deadline - nowMs()))) return 0;
    ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return 0;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  }
}

bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs) {
  int fd = fdOf(s);
  const char* p = static_cast<const char*>(data);
  int64_t deadline = nowMs() + timeoutMs;
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, static_cast<int>(deadline - nowMs()))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// close() alone does not wake a thread blocked in accept() or recv() on
// Linux; shutdown() does, and the descriptor is closed only after the join.
void stopListener(Socket s, const std::function<void()>& join) {
  if (s != kInvalidSocket) ::shutdown(fdOf(s), SHUT_RDWR);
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

bool isIpLiteral(const char* text) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, text, &v4) == 1 || ::inet_pton(AF_INET6, text, &v6) == 1;
}

}  // namespace vxrelay::net
