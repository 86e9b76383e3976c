// Winsock 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <memory>
#include <mutex>

#include "net/native_addr.h"
#include "net/socket.h"

#ifndef SIO_UDP_CONNRESET
// Defined here for SDK headers that lack it; udpBind() hands it to WSAIoctl().
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace vxnet {

namespace {

SOCKET sockOf(Socket s) { return static_cast<SOCKET>(s); }

// Asks for English text whatever the user's language; when the system has none for the code, the
// result is the number, such as "Winsock error 10061". System messages end in a full stop and a
// line break, which are trimmed so that the text can stand inside a longer message.
std::string errorText(int code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : "Winsock error " + std::to_string(code);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so it has to go back
  // through LocalFree().
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

// Reports the failed step with the Winsock error's text, closes s;
// kInvalidSocket.
Socket fail(std::string* error, const char* what, SOCKET s) {
  // Read first, because formatting the text and closing the socket can both change the thread's
  // last error. It is put back at the end, so lastErrorText() still describes the failed step
  // after the caller gets kInvalidSocket.
  int code = ::WSAGetLastError();
  if (error) *error = std::string(what) + ": " + errorText(code);
  if (s != INVALID_SOCKET) ::closesocket(s);
  ::WSASetLastError(code);
  return kInvalidSocket;
}

// A socket of the family that `local` needs, not inherited by child
// processes and bound exclusively; an IPv6 one is dual-stack.
SOCKET openSocket(const SockAddr& local, int type, int protocol, sockaddr_storage& ss, socklen_t& len) {
  // Every function here that creates a socket comes through this one, so Winsock is started on
  // first use.
  if (!initSockets()) return INVALID_SOCKET;
  bool v6 = !local.isV4();
  // ss and len are filled for the caller's bind() or connect(), in the same family as the socket
  // made below.
  len = native::toNative(local, v6, ss);
  SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  if (v6) {
    // Windows makes IPv6 sockets IPv6-only by default. The option has to be cleared before bind(),
    // or a listener on [::] would get no IPv4 clients.
    DWORD off = 0;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  // Another program's socket on the same port makes the bind fail instead
  // of sharing or stealing the port.
  BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

// The deadline is an absolute monotonicMs() time, so a caller can wait repeatedly without
// extending its limit. Once it has passed, the socket is still checked once without waiting. True
// can also mean an error or hang-up, which the caller's next recv() or send() brings to light.
bool waitFor(SOCKET s, short events, int64_t deadline) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int64_t left = deadline - monotonicMs();
  return ::WSAPoll(&p, 1, left < 0 ? 0 : static_cast<int>(left)) > 0;
}

}  // namespace

bool initSockets() {
  static std::once_flag once;
  static bool ok = false;
  // Threads that arrive during the first call wait until WSAStartup() has finished. The outcome is
  // kept, so a failed start is not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// With port 0 the system picks a free port; localAddress() tells which. On failure, error starts
// with the step that failed: "socket: ", "bind: " or "listen: ".
Socket tcpListen(const SockAddr& local, int backlog, std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  SOCKET s = openSocket(local, SOCK_STREAM, IPPROTO_TCP, ss, len);
  if (s == INVALID_SOCKET) return fail(error, "socket", s);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(error, "bind", s);
  if (::listen(s, backlog) != 0) return fail(error, "listen", s);
  return static_cast<Socket>(s);
}

Socket tcpConnect(const SockAddr& to, int timeoutMs, std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  SOCKET s = openSocket(to, SOCK_STREAM, IPPROTO_TCP, ss, len);
  if (s == INVALID_SOCKET) return fail(error, "socket", s);
  // Non-blocking only while connecting, so that select() can apply the time limit; a blocking
  // connect() would wait for as long as the system likes.
  setNonBlocking(static_cast<Socket>(s), true);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(error, "connect", s);
    // select, not WSAPoll: WSAPoll does not report a refused connect on
    // every Windows version.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. A finished connect shows up in the writable set, a
    // failed one in the exception set.
    int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == 0) {
      ::WSASetLastError(WSAETIMEDOUT);
      return fail(error, "connect", s);
    }
    int err = 0;
    int elen = sizeof err;
    if (r < 0 || FD_ISSET(s, &failed) ||
        (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen) == 0 && err != 0)) {
      if (err != 0) ::WSASetLastError(err);
      return fail(error, "connect", s);
    }
  }
  // The caller gets a blocking socket, whichever way the connect finished.
  setNonBlocking(static_cast<Socket>(s), false);
  return static_cast<Socket>(s);
}

// On a blocking listener this waits until a connection comes or stopListener() closes the socket
// from another thread; the latter also ends as kInvalidSocket. A peer address that cannot be
// converted leaves *peer as an empty SockAddr, and the connection is still returned.
Socket acceptConnection(Socket listener, SockAddr* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(sockOf(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // An accepted socket inherits the listener's flags but not its
  // non-inheritance; it must not reach child processes either.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (peer) {
    auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
    *peer = a ? *a : SockAddr{};
  }
  return static_cast<Socket>(s);
}

// The listener must already be non-blocking, or accept() waits here. outOfHandles must not be
// null. kInvalidSocket with *outOfHandles false covers both an empty queue and other errors; true
// means that sockets or buffers ran out.
Socket acceptPending(Socket listener, bool* outOfHandles, SockAddr* peer) {
  *outOfHandles = false;
  for (;;) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(sockOf(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      // Accepted sockets inherit the listener's mode; set it all the same.
      u_long on = 1;
      (void)::ioctlsocket(s, FIONBIO, &on);
      if (peer) {
        auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
        *peer = a ? *a : SockAddr{};
      }
      return static_cast<Socket>(s);
    }
    int e = ::WSAGetLastError();
    // A connection that was reset while queued is gone: take the next one.
    if (e == WSAEINTR || e == WSAECONNRESET) continue;
    *outOfHandles = e == WSAEMFILE || e == WSAENOBUFS;
    return kInvalidSocket;
  }
}

long receiveNow(Socket s, void* buffer, std::size_t capacity) {
  // recv() takes an int, so one call is capped at 1 GiB; a larger capacity merely gets a shorter
  // read.
  int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recv(sockOf(s), static_cast<char*>(buffer), chunk, 0);
  // 0 is passed on as it is: the peer has ended its side of the stream.
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

// May take only part of the data; the caller has to offer the rest again after the returned count.
long sendNow(Socket s, const void* data, std::size_t size) {
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::send(sockOf(s), static_cast<const char*>(data), chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

// Returns 0 for a time-out, the end of the stream and an error alike, so callers cannot tell them
// apart. Polling before recv() applies the limit to blocking sockets too.
long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs) {
  SOCKET sock = sockOf(s);
  int64_t deadline = monotonicMs() + timeoutMs;
  int cap = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  for (;;) {
    if (!waitFor(sock, POLLRDNORM, deadline)) return 0;
    int n = ::recv(sock, static_cast<char*>(buffer), cap, 0);
    if (n > 0) return n;
    if (n == 0) return 0;
    // Readiness can turn out false on a non-blocking socket; the loop then waits again, up to the
    // same deadline.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return 0;
  }
}

// SO_SNDTIMEO treats 0 as no limit, so time-outs below 1 ms become 1. The option stays set on the
// socket after the call. When the result is false, part of the data may already have been sent,
// and the count is not reported.
bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs) {
  SOCKET sock = sockOf(s);
  // A blocking socket's send waits for room itself, bounded by the send
  // time-out; a non-blocking one says WSAEWOULDBLOCK and is polled.
  DWORD t = static_cast<DWORD>(timeoutMs < 1 ? 1 : timeoutMs);
  (void)::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  int64_t deadline = monotonicMs() + timeoutMs;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    int n = ::send(sock, p, chunk, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!waitFor(sock, POLLWRNORM, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Ends only the sending direction: the peer reads the end of the stream, while this side can still
// receive.
void shutdownSend(Socket s) {
  if (s != kInvalidSocket) ::shutdown(sockOf(s), SD_SEND);
}

void closeSocket(Socket s) {
  if (s == kInvalidSocket) return;
  ::shutdown(sockOf(s), SD_BOTH);
  ::closesocket(sockOf(s));
}

// Winsock refuses shutdown() on a listening or unconnected socket, and only
// closesocket() wakes a blocked accept() or recvfrom(); a connected socket is
// shut down first so that its peer sees an orderly end.
void stopListener(Socket s, const std::function<void()>& join) {
  if (s != kInvalidSocket) {
    ::shutdown(sockOf(s), SD_BOTH);
    ::closesocket(sockOf(s));
  }
  // Joining must follow the close: the thread being joined may sit in accept() or recvfrom(), and
  // would otherwise never return.
  if (join) join();
}

std::optional<SockAddr> localAddress(Socket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sockOf(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
}

// Connecting a UDP socket sends nothing; it only makes the system choose a route, and with it the
// local address that getsockname() then reports.
std::optional<SockAddr> localAddressToward(const SockAddr& to) {
  sockaddr_storage ss;
  socklen_t len;
  SOCKET s = openSocket(to, SOCK_DGRAM, IPPROTO_UDP, ss, len);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<SockAddr> local;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) local = localAddress(static_cast<Socket>(s));
  ::closesocket(s);
  return local;
}

bool setNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(sockOf(s), FIONBIO, &mode) == 0;
}

bool setReceiveBuffer(Socket s, int bytes) {
  return ::setsockopt(sockOf(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool setSendBuffer(Socket s, int bytes) {
  return ::setsockopt(sockOf(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

// Without this option Windows refuses sends to a broadcast address.
bool setBroadcast(Socket s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return ::setsockopt(sockOf(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

Socket udpBind(const SockAddr& local, std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  SOCKET s = openSocket(local, SOCK_DGRAM, IPPROTO_UDP, ss, len);
  if (s == INVALID_SOCKET) return fail(error, "socket", s);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(error, "bind", s);
  // Without this an ICMP port-unreachable for an earlier send fails the
  // next receive with WSAECONNRESET.
  BOOL off = FALSE;
  // WSAIoctl() requires a place for the byte count when no OVERLAPPED is given.
  DWORD ignored = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  return static_cast<Socket>(s);
}

// -1 means that the socket was closed or is unusable, and a receive loop should end. 0 means carry
// on: the time ran out, an empty datagram came or a passing error occurred. from is written only
// when a datagram was received.
long receiveFrom(Socket s, void* buffer, std::size_t capacity, SockAddr& from, int timeoutMs) {
  SOCKET sock = sockOf(s);
  if (s == kInvalidSocket) return -1;
  // A wait without limit blocks in recvfrom itself, which closesocket on
  // another thread ends; a poll would not notice the close.
  if (timeoutMs >= 0) {
    WSAPOLLFD p{};
    p.fd = sock;
    p.events = POLLRDNORM;
    int r = ::WSAPoll(&p, 1, timeoutMs);
    if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAENOTSOCK ? -1 : 0;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
  }
  sockaddr_storage ss{};
  int len = sizeof ss;
  int cap = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recvfrom(sock, static_cast<char*>(buffer), cap, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    // A datagram larger than the buffer arrives cut; it still counts.
    if (err == WSAEMSGSIZE) {
      // A 100-byte datagram read into a 16-byte buffer returns 16; the other 84 bytes are lost.
      n = cap;
    } else {
      // These codes are taken as the socket having been closed or shut down; other errors give 0,
      // so one failed receive does not stop the loop.
      return (err == WSAENOTSOCK || err == WSAEINTR || err == WSAESHUTDOWN || err == WSAEINVAL) ? -1 : 0;
    }
  }
  auto a = native::fromNative(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) return 0;
  from = *a;
  return n;
}

bool sendTo(Socket s, const SockAddr& to, const void* data, std::size_t size) {
  // The socket's own family decides the form of the destination: an IPv6 socket needs an IPv4
  // address in its mapped IPv6 form.
  auto local = localAddress(s);
  sockaddr_storage ss;
  socklen_t len = native::toNative(to, local && !local->isV4(), ss);
  if (len == 0 || size > 0x7fffffff) return false;
  // An empty datagram succeeds too, since sendto() then returns 0, equal to size.
  return ::sendto(sockOf(s), static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<sockaddr*>(&ss), len) == static_cast<int>(size);
}

// Winsock keeps the last error per thread, so call this on the thread that failed, before any
// other socket call.
std::string lastErrorText() { return errorText(::WSAGetLastError()); }

int raiseOpenFileLimit() { return openFileLimit(); }

// A fixed figure, 1048576, not asked of the system; raiseOpenFileLimit() therefore has nothing to
// change.
int openFileLimit() { return 1 << 20; }

int pollSockets(PollItem* items, std::size_t count, int timeoutMs) {
  // Cleared first, so that no results of an earlier call remain after a time-out or an error.
  for (std::size_t i = 0; i < count; ++i) items[i].revents = 0;
  if (count == 0) {
    // WSAPoll refuses an empty set.
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  std::unique_ptr<WSAPOLLFD[]> fds(new WSAPOLLFD[count]);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = sockOf(items[i].socket);
    fds[i].events = 0;
    if (items[i].events & kPollIn) fds[i].events |= POLLRDNORM;
    if (items[i].events & kPollOut) fds[i].events |= POLLWRNORM;
    fds[i].revents = 0;
  }
  int r = ::WSAPoll(fds.get(), static_cast<ULONG>(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (r == SOCKET_ERROR) return -1;
  // r counts the sockets with events and is not decreased, so it only skips the copying after a
  // time-out.
  for (std::size_t i = 0; i < count && r > 0; ++i) {
    short re = fds[i].revents;
    unsigned out = 0;
    if (re & (POLLRDNORM | POLLRDBAND)) out |= kPollIn;
    if (re & POLLWRNORM) out |= kPollOut;
    // Errors and hang-ups are reported even if not asked for, so an item may come back with
    // neither kPollIn nor kPollOut set.
    if (re & (POLLERR | POLLNVAL)) out |= kPollError;
    if (re & POLLHUP) out |= kPollHangup;
    items[i].revents = out;
  }
  return r;
}

}  // namespace vxnet
