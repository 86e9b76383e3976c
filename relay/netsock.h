// The relay's thin socket layer: the few socket calls that the ingest and the
// loopback HTTP servers make, with one implementation per platform
// (netsock_linux.cpp: POSIX sockets, netsock_win.cpp: Winsock 2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vxrelay::net {

// A socket handle; kInvalidSocket when there is none.
using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

// Prepares the socket library (Winsock 2.2 on Windows); true when usable.
bool initSockets();

// An IPv4 UDP socket bound to 127.0.0.1:port with the given receive buffer
// size asked for (a refusal is ignored). kInvalidSocket when it cannot be
// created or bound; the port is held exclusively on Windows.
Socket udpBindLoopback(uint16_t port, int receiveBufferBytes);

// An IPv4 TCP socket listening on 127.0.0.1:port (loopbackOnly) or on every
// IPv4 address. Address reuse for sockets in TIME_WAIT on POSIX, an exclusive
// bind on Windows, so a port that another program holds always fails.
Socket tcpListen(uint16_t port, bool loopbackOnly, int backlog);

// Receives one datagram (blocking). Returns the byte count, 0 for an empty
// datagram or a socket being stopped by stopListener, -1 on error.
long receiveDatagram(Socket s, void* buffer, std::size_t capacity);

// Calls on non-blocking sockets that move no bytes return one of these.
inline constexpr long kWouldBlock = -1;  // nothing to do now: wait until the socket is ready
inline constexpr long kFailed = -2;      // the connection is broken

// Makes a socket non-blocking; true on success.
bool setNonBlocking(Socket s);

// Takes one pending connection off a non-blocking listener; the new socket is
// non-blocking too. kInvalidSocket when none is pending or accepting failed;
// *outOfHandles is set when the process or the system has no socket handle
// left (the connection stays queued, so the caller should pause, not spin).
Socket acceptPending(Socket listener, bool* outOfHandles);

// Receives what has arrived without waiting: the byte count, 0 when the peer
// closed, kWouldBlock or kFailed.
long receiveNow(Socket s, void* buffer, std::size_t capacity);

// Sends what fits without waiting (never raising SIGPIPE): the byte count,
// kWouldBlock or kFailed.
long sendNow(Socket s, const void* data, std::size_t size);

// Raises the process's soft limit on open descriptors to its hard limit and
// returns the limit then in force; openFileLimit only reads it. Windows has
// no such limit for sockets: both give a large number there.
int raiseOpenFileLimit();
int openFileLimit();

// Readiness of many sockets, waited for by one thread: watch, forget and wait
// belong to that thread; wake may be called from any thread.
class Poller {
 public:
  struct Event {
    uint64_t tag;   // as given to watch
    bool readable;  // data, a pending connection or the peer's end
    bool writable;
    bool broken;    // error or hang-up
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the poller could not be set up.
  bool ok() const;
  // Starts watching s, or changes what is watched; tag comes back in its
  // events.
  bool watch(Socket s, uint64_t tag, bool read, bool write);
  // Stops watching s (before it is closed); ignores a socket not watched.
  void forget(Socket s);
  // Waits until a watched socket is ready, wake is called or timeoutMs passed
  // (negative: no limit); events holds the ready sockets afterwards.
  void wait(std::vector<Event>& events, int timeoutMs);
  // Ends the current or the next wait early.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stops a socket on which another thread blocks in receiveDatagram: wakes
// that thread, runs `join` (which waits for it) and closes the socket. The
// handle is never reused while the thread still uses it.
void stopListener(Socket s, const std::function<void()>& join);

// Ends the sending direction (the peer sees the end of the response).
void shutdownSend(Socket s);

// Shuts both directions down and closes the socket. Ignores kInvalidSocket.
void closeSocket(Socket s);

// True for a numeric IPv4 or IPv6 address (inet_pton), nothing else.
bool isIpLiteral(const char* text);

}  // namespace vxrelay::net
