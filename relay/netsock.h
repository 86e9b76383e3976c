// The relay's thin socket layer: the few socket calls that the ingest and the
// loopback HTTP servers make, with one implementation per platform
// (netsock_linux.cpp: POSIX sockets, netsock_win.cpp: Winsock 2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Blocks until a connection arrives; kInvalidSocket on failure (also once
// stopListener runs on another thread).
Socket acceptConnection(Socket listener);

// Receives one datagram (blocking). Returns the byte count, 0 for an empty
// datagram or a socket being stopped by stopListener, -1 on error.
long receiveDatagram(Socket s, void* buffer, std::size_t capacity);

// Waits at most timeoutMs for data and receives up to capacity bytes.
// Returns the byte count; 0 when the peer closed, the time ran out or an
// error occurred.
long receiveSome(Socket s, void* buffer, std::size_t capacity, int timeoutMs);

// Sends all bytes (never raising SIGPIPE), giving up after timeoutMs.
bool sendAll(Socket s, const void* data, std::size_t size, int timeoutMs);

// Stops a socket on which another thread blocks in acceptConnection or
// receiveDatagram: wakes that thread, runs `join` (which waits for it) and
// closes the socket. The handle is never reused while the thread still uses
// it.
void stopListener(Socket s, const std::function<void()>& join);

// Ends the sending direction (the peer sees the end of the response).
void shutdownSend(Socket s);

// Shuts both directions down and closes the socket. Ignores kInvalidSocket.
void closeSocket(Socket s);

// True for a numeric IPv4 or IPv6 address (inet_pton), nothing else.
bool isIpLiteral(const char* text);

}  // namespace vxrelay::net
