// Sockets of both programs: TCP listeners and connections (blocking and
// non-blocking calls), plain UDP sockets, a poll over a set of sockets. socket.cpp holds the portable
// parts; socket_linux.cpp (POSIX sockets) and socket_win.cpp (Winsock 2.2)
// the system calls.
//
// Every socket is kept from child processes (close-on-exec, no handle
// inheritance) and never raises SIGPIPE. A socket bound to an IPv6 address
// serves IPv4 as well (IPV6_V6ONLY off), so [::] is a dual-stack socket;
// one bound to an IPv4 address serves IPv4 only. Binds are exclusive: a port
// that another socket holds always fails (SO_EXCLUSIVEADDRUSE on Windows;
// on POSIX a TCP listener sets SO_REUSEADDR only so that connections in
// TIME_WAIT do not block a restart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/address.h"

namespace vxnet {

// A socket handle (a descriptor on POSIX, a SOCKET on Windows);
// kInvalidSocket when there is none.
using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;

// Prepares the socket library (Winsock 2.2 on Windows, once per process);
// true when usable. The functions below call it themselves.
bool initSockets();

// A TCP socket listening on `local`; kInvalidSocket on failure, with the
// reason in *error ("bind: Address already in use").
Socket tcpListen(const SockAddr& local, int backlog, std::string* error = nullptr);

// A TCP connection to `to`, established within timeoutMs; kInvalidSocket on
// failure or time-out. The socket is left blocking.
Socket tcpConnect(const SockAddr& to, int timeoutMs, std::string* error = nullptr);

// Blocks until a connection arrives; kInvalidSocket on failure (also once
// stopListener runs on another thread). *peer gets the remote address.
Socket acceptConnection(Socket listener, SockAddr* peer = nullptr);

// Calls on non-blocking sockets that move no bytes return one of these.
inline constexpr long kWouldBlock = -1;  // nothing to do now: wait until the socket is ready
inline constexpr long kFailed = -2;      // the connection is broken

// Takes one pending connection off a non-blocking listener without waiting;
// the new socket is non-blocking too. kInvalidSocket when none is pending or
// accepting failed; *outOfHandles is set when the process or the system has
// no socket handle left (the connection stays queued, so the caller should
// pause, not spin). A connection reset while queued is skipped.
Socket acceptPending(Socket listener, bool* outOfHandles, SockAddr* peer = nullptr);

// Receives what has arrived without waiting: the byte count, 0 when the peer
// closed, kWouldBlock or kFailed. It and sendNow need a non-blocking socket
// (acceptPending gives one, setNonBlocking makes one): Winsock would wait.
long receiveNow(Socket s, void* buffer, std::size_t capacity);

// Sends what fits without waiting: the byte count, kWouldBlock or kFailed.
long sendNow(Socket s, const void* data, std::size_t size);

// Waits at most timeoutMs for data and receives up to capacity bytes.
// Returns the byte count; 0 when the peer closed, the time ran out or an
// error occurred.
long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs);

// Sends all bytes (blocking or non-blocking socket), giving up after
// timeoutMs.
bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs);

// Ends the sending direction (the peer sees the end of the stream).
void shutdownSend(Socket s);

// Shuts both directions down and closes the socket. Ignores kInvalidSocket.
void closeSocket(Socket s);

// Stops a socket on which another thread blocks in acceptConnection or in
// receiveFrom without a time limit: wakes that thread, runs `join` (which
// waits for it) and closes the socket. On POSIX the wake is a shutdown
// (which also wakes receiveSome and pollSockets) and the handle is closed
// only after the join, so it is never reused while the thread still uses
// it. Winsock wakes a blocked call only by closing the handle: there the
// thread must not touch the socket again once its call failed.
void stopListener(Socket s, const std::function<void()>& join);

// The address the socket is bound to (port 0 resolved to the chosen port).
std::optional<SockAddr> localAddress(Socket s);

// The local address that the system's routes choose for sending to `to`
// (a UDP socket connected to it; nothing is sent). nullopt without a route.
std::optional<SockAddr> localAddressToward(const SockAddr& to);

bool setNonBlocking(Socket s, bool on);
// Asks for socket buffer sizes; the system may grant less.
bool setReceiveBuffer(Socket s, int bytes);
bool setSendBuffer(Socket s, int bytes);
// Lets a UDP socket send to broadcast addresses (SO_BROADCAST).
bool setBroadcast(Socket s, bool on);

// A UDP socket bound to `local` (port 0 picks a free port); kInvalidSocket on
// failure, with the reason in *error. On Windows an ICMP port-unreachable
// for an earlier send does not fail later receives.
Socket udpBind(const SockAddr& local, std::string* error = nullptr);

// Waits up to timeoutMs (< 0: without limit) for a datagram and receives it
// with its source address; a datagram longer than capacity is cut. Returns
// its size; 0 on time-out, for an empty datagram or after a transient
// error; -1 once the socket is closed or stopped by stopListener.
long receiveFrom(Socket s, void* buffer, std::size_t capacity, SockAddr& from, int timeoutMs);

// Sends one datagram without blocking; false when the system did not take
// it. An IPv4 socket takes IPv4 destinations only.
bool sendTo(Socket s, const SockAddr& to, const void* data, std::size_t size);

// The text of the last socket error of this thread.
std::string lastErrorText();

// A poll over a set of sockets (poll on POSIX, WSAPoll on Windows).
enum PollEvents : unsigned {
  kPollIn = 1,      // readable, or a connection to accept
  kPollOut = 2,     // writable
  kPollError = 4,   // an error, or a handle that is no socket (reported only)
  kPollHangup = 8,  // the peer closed or the socket was shut down (reported only)
};

struct PollItem {
  Socket socket = kInvalidSocket;
  unsigned events = 0;   // kPollIn | kPollOut
  unsigned revents = 0;  // filled by pollSockets
};

// Waits up to timeoutMs (< 0: without limit) until one of the sockets is
// ready; returns the number of ready items, 0 on time-out, -1 on error.
// An interrupted wait (EINTR) goes on with the remaining time.
int pollSockets(PollItem* items, std::size_t count, int timeoutMs);

// Raises the process's soft limit on open descriptors to its hard limit and
// returns the limit then in force; openFileLimit only reads it. Windows has
// no such limit for sockets: both give a large number there.
int raiseOpenFileLimit();
int openFileLimit();

// Milliseconds of a monotonic clock.
int64_t monotonicMs();

}  // namespace vxnet
