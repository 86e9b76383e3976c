// Winsock 2.2 for the relay's socket layer.
#include "relay/netsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

namespace vxrelay::net {

namespace {

SOCKET sockOf(Socket s) { return static_cast<SOCKET>(s); }

Socket wrap(SOCKET s) { return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s); }

sockaddr_in ipv4Address(uint16_t port, bool loopbackOnly) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  return a;
}

// Another program's socket on the same port makes the bind fail instead of
// sharing or stealing the port.
void exclusive(SOCKET s) {
  BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool waitFor(SOCKET s, short events, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int r = ::WSAPoll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  return r > 0;
}

}  // namespace

bool initSockets() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

Socket udpBindLoopback(uint16_t port, int receiveBufferBytes) {
  if (!initSockets()) return kInvalidSocket;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  exclusive(s);
  int size = receiveBufferBytes;
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  sockaddr_in a = ipv4Address(port, true);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return kInvalidSocket;
  }
  return wrap(s);
}

Socket tcpListen(uint16_t port, bool loopbackOnly, int backlog) {
  if (!initSockets()) return kInvalidSocket;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  exclusive(s);
  sockaddr_in a = ipv4Address(port, loopbackOnly);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
    ::closesocket(s);
    return kInvalidSocket;
  }
  return wrap(s);
}

Socket acceptConnection(Socket listener) {
  return wrap(::accept(sockOf(listener), nullptr, nullptr));
}

long receiveDatagram(Socket s, void* buffer, std::size_t capacity) {
  int n = ::recv(sockOf(s), static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  if (n == SOCKET_ERROR) {
    // A datagram larger than the buffer arrives truncated; it still counts.
    return ::WSAGetLastError() == WSAEMSGSIZE ? static_cast<long>(capacity) : -1;
  }
  return n;
}

long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs) {
  SOCKET sock = sockOf(s);
  int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    if (!waitFor(sock, POLLRDNORM, static_cast<int>(deadline - nowMs()))) return 0;
    int n = ::recv(sock, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
    if (n > 0) return n;
    if (n == 0) return 0;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return 0;
  }
}

bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs) {
  SOCKET sock = sockOf(s);
  DWORD t = static_cast<DWORD>(timeoutMs);
  (void)::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    int n = ::send(sock, p, chunk, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Winsock wakes a blocked accept() or recv() only through closesocket();
// shutdown() is refused on a listening socket.
void stopListener(Socket s, const std::function<void()>& join) {
  if (s != kInvalidSocket) ::closesocket(sockOf(s));
  if (join) join();
}

void shutdownSend(Socket s) {
  if (s != kInvalidSocket) ::shutdown(sockOf(s), SD_SEND);
}

void closeSocket(Socket s) {
  if (s == kInvalidSocket) return;
  ::shutdown(sockOf(s), SD_BOTH);
  ::closesocket(sockOf(s));
}

bool isIpLiteral(const char* text) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, text, &v4) == 1 || ::inet_pton(AF_INET6, text, &v6) == 1;
}

}  // namespace vxrelay::net
