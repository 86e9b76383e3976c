// Winsock 2.2 for the relay's socket layer.
#include "relay/netsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <unordered_map>

namespace vxrelay::net {

namespace {

// Winsock's failure value is turned into kInvalidSocket, so callers can test for failure without
// knowing INVALID_SOCKET.
SOCKET sockOf(Socket s) { return static_cast<SOCKET>(s); }

Socket wrap(SOCKET s) { return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s); }

// Port and address are stored in network byte order. Port 0 asks the system for a free port, which
// the Poller uses for its wake socket.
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
  // The option has to be set before bind(), so both callers do it straight after socket().
  BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

// The first caller starts Winsock while callers on other threads wait for it. The result is kept
// for the life of the process, so a failed start is not tried again.
bool initSockets() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// The socket is left blocking, so receiveDatagram() sleeps until a datagram arrives. A refused
// buffer size is ignored and the socket is used with the size it has.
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

// The listener is returned in blocking mode. Make it non-blocking before acceptPending() is used,
// or that call blocks when no connection is waiting.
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

// A result of 0 is an empty datagram, not an end of stream, and -1 is an error. With a 1000-byte
// buffer, a 1400-byte datagram returns 1000 and its remaining bytes are lost.
long receiveDatagram(Socket s, void* buffer, std::size_t capacity) {
  int n = ::recv(sockOf(s), static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  if (n == SOCKET_ERROR) {
    // A datagram larger than the buffer arrives truncated; it still counts.
    return ::WSAGetLastError() == WSAEMSGSIZE ? static_cast<long>(capacity) : -1;
  }
  return n;
}

bool setNonBlocking(Socket s) {
  u_long on = 1;
  return ::ioctlsocket(sockOf(s), FIONBIO, &on) == 0;
}

// kInvalidSocket means either that nothing is waiting or that accept failed. outOfHandles is set
// when the failure was a lack of sockets or buffers.
Socket acceptPending(Socket listener, bool* outOfHandles) {
  *outOfHandles = false;
  for (;;) {
    SOCKET c = ::accept(sockOf(listener), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // Accepted sockets inherit the listener's mode; set it all the same.
      u_long on = 1;
      (void)::ioctlsocket(c, FIONBIO, &on);
      return wrap(c);
    }
    int e = ::WSAGetLastError();
    // An interrupted call or a client that reset while queued says nothing about the next
    // connection, so the loop tries again.
    if (e == WSAEINTR || e == WSAECONNRESET) continue;
    *outOfHandles = e == WSAEMFILE || e == WSAENOBUFS;
    return kInvalidSocket;
  }
}

long receiveNow(Socket s, void* buffer, std::size_t capacity) {
  // recv() takes an int length, so a larger request is cut to 1 GiB instead of turning negative.
  int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recv(sockOf(s), static_cast<char*>(buffer), chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

// May accept only part of the data: the caller continues from the returned count, and on
// kWouldBlock offers the same bytes again later.
long sendNow(Socket s, const void* data, std::size_t size) {
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::send(sockOf(s), static_cast<const char*>(data), chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

// Changes nothing and reports the same fixed 1 << 20 = 1048576 as openFileLimit().
int raiseOpenFileLimit() { return openFileLimit(); }

int openFileLimit() { return 1 << 20; }

// WSAPoll over an array of the watched sockets; wake sends a datagram to a
// loopback UDP socket that is polled with them.
struct Poller::Impl {
  std::vector<WSAPOLLFD> fds;  // fds[0] is the wake socket
  std::vector<uint64_t> tags;  // beside fds
  // Maps a watched socket to its slot in fds and tags. The wake socket is not entered, so forget()
  // cannot remove slot 0.
  std::unordered_map<SOCKET, std::size_t> index;
  SOCKET wakeSocket = INVALID_SOCKET;
};

// If any step fails, wakeSocket stays invalid and ok() returns false. Check ok() before watching
// sockets, because wait() takes slot 0 for the wake socket.
Poller::Poller() : impl_(std::make_unique<Impl>()) {
  if (!initSockets()) return;
  SOCKET u = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (u == INVALID_SOCKET) return;
  sockaddr_in a = ipv4Address(0, true);
  int len = sizeof a;
  u_long on = 1;
  // Binding to port 0 picks a free port, getsockname() reads it back, and connecting the socket to
  // its own address lets wake() use a plain send(). Non-blocking mode ends the drain loop in
  // wait().
  if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(u, FIONBIO, &on) != 0) {
    ::closesocket(u);
    return;
  }
  impl_->wakeSocket = u;
  WSAPOLLFD p{};
  p.fd = u;
  p.events = POLLRDNORM;
  impl_->fds.push_back(p);
  impl_->tags.push_back(0);
}

Poller::~Poller() {
  if (impl_->wakeSocket != INVALID_SOCKET) ::closesocket(impl_->wakeSocket);
}

bool Poller::ok() const { return impl_->wakeSocket != INVALID_SOCKET; }

// A second call for the same socket replaces its interest and tag in place. With read and write
// both false the entry stays and still reports errors and hang-ups.
bool Poller::watch(Socket s, uint64_t tag, bool read, bool write) {
  SHORT events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  auto it = impl_->index.find(sockOf(s));
  if (it != impl_->index.end()) {
    impl_->fds[it->second].events = events;
    impl_->tags[it->second] = tag;
    return true;
  }
  WSAPOLLFD p{};
  p.fd = sockOf(s);
  p.events = events;
  // The current size is the slot that the push_back below fills.
  impl_->index[p.fd] = impl_->fds.size();
  impl_->fds.push_back(p);
  impl_->tags.push_back(tag);
  return true;
}

void Poller::forget(Socket s) {
  auto it = impl_->index.find(sockOf(s));
  if (it == impl_->index.end()) return;
  std::size_t i = it->second;
  impl_->index.erase(it);
  std::size_t last = impl_->fds.size() - 1;
  // The last entry fills the hole, so removal needs no shifting. With five slots, forgetting slot
  // 2 moves slot 4 there and updates its index entry before the tail is popped.
  if (i != last) {
    impl_->fds[i] = impl_->fds[last];
    impl_->tags[i] = impl_->tags[last];
    impl_->index[impl_->fds[i].fd] = i;
  }
  impl_->fds.pop_back();
  impl_->tags.pop_back();
}

// The list is emptied first, so a timeout or a failed poll leaves no events. A negative timeout
// waits without limit.
void Poller::wait(std::vector<Event>& events, int timeoutMs) {
  events.clear();
  if (impl_->fds.empty()) return;
  int n = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
  if (n <= 0) return;
  // Draining every queued datagram folds several wakes into one return. The wake itself produces
  // no event.
  if (impl_->fds[0].revents != 0) {
    char sink[64];
    while (::recv(impl_->wakeSocket, sink, sizeof sink, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < impl_->fds.size(); ++i) {
    SHORT r = impl_->fds[i].revents;
    if (r == 0) continue;
    events.push_back(Event{impl_->tags[i], (r & POLLRDNORM) != 0, (r & POLLWRNORM) != 0,
                           (r & (POLLERR | POLLHUP | POLLNVAL)) != 0});
  }
}

// Touches only wakeSocket, which is fixed after construction, so another thread can call it during
// wait(). watch() and forget() change the polled arrays without a lock and must not overlap
// wait().
void Poller::wake() {
  char one = 1;
  (void)::send(impl_->wakeSocket, &one, 1, 0);
}

// Winsock wakes a blocked recv() only through closesocket().
void stopListener(Socket s, const std::function<void()>& join) {
  // Closing comes before joining: in the other order join would wait for a thread still blocked on
  // this socket.
  if (s != kInvalidSocket) ::closesocket(sockOf(s));
  if (join) join();
}

// Ends only the sending direction; data can still be received, and the handle still needs
// closeSocket().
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
