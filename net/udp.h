// A UDP socket with a batched send path, for one socket that serves many
// peers. udp.cpp holds the choice of path and its fall-backs; udp_linux.cpp
// sends through UDP_SEGMENT (GSO) and sendmmsg, udp_win.cpp one sendto per
// datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/address.h"
#include "net/socket.h"

namespace vxnet {

// One outgoing datagram: a view into memory that stays valid for the call.
struct Datagram {
  const uint8_t* data;
  std::size_t size;
};

// How the socket sends a batch; chosen at first use and remembered.
enum class SendPath { Gso, Mmsg, Sendto };

const char* sendPathName(SendPath p);

enum class LogLevel { Info, Warning };
// Receives the socket's lines about its send path and lost datagrams.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

class UdpSocket {
 public:
  // The most datagrams of one system call; longer batches take several.
  static constexpr std::size_t kMaxBatch = 256;

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds a dual-stack socket on [::]:port, or on bindAddress when given (an
  // IPv4 literal binds an IPv4-only socket). port 0 picks a free port.
  bool open(uint16_t port, const std::string& bindAddress, std::string* error);
  void close();
  bool isOpen() const { return socket_ != kInvalidSocket; }
  Socket handle() const { return socket_; }
  uint16_t localPort() const { return localPort_; }
  // Where the lines go (none by default); set before the first send.
  void setLog(LogSink sink) { log_ = std::move(sink); }

  // Waits up to timeoutMs for a datagram; returns its size, 0 on time-out
  // or a transient error, -1 when the socket is closed.
  int receive(uint8_t* buf, std::size_t cap, SockAddr& from, int timeoutMs);

  // Sends the datagrams to one destination with as few system calls as
  // possible: runs of equal-sized datagrams (the last of a run may be
  // shorter) go out as UDP_SEGMENT (GSO) messages, all runs in one sendmmsg.
  // Where GSO is refused the socket falls back to one sendmmsg of plain
  // datagrams, and to sendto where that fails too (Windows: sendto only).
  // Datagrams that the system does not take are dropped, counted and
  // logged. Returns the number handed to the system.
  std::size_t sendBatch(const SockAddr& to, const Datagram* dgrams, std::size_t count);
  bool sendOne(const SockAddr& to, const uint8_t* data, std::size_t size);

  SendPath sendPath() const { return path_.load(std::memory_order_relaxed); }
  // Datagrams that the system did not take (send buffer full, errors).
  uint64_t droppedDatagrams() const { return dropped_; }
  // For benchmarks and tests: start from a given path (it still falls back).
  void forceSendPath(SendPath p) { path_ = p; }

 private:
  // The system calls of one path over at most kMaxBatch datagrams; each
  // returns how many the system took. `refused` is set when the path is not
  // available at all (nothing was sent).
  std::size_t sendGso(const SockAddr& to, const Datagram* d, std::size_t n, bool& refused);
  std::size_t sendMmsg(const SockAddr& to, const Datagram* d, std::size_t n, bool& refused);
  std::size_t sendEach(const SockAddr& to, const Datagram* d, std::size_t n);
  // After a short send: true when the system's send buffer was full.
  static bool lastSendBufferFull();
  static const SendPath kFirstPath;

  void log(LogLevel level, const std::string& line) const;

  Socket socket_ = kInvalidSocket;
  bool dualStack_ = true;
  uint16_t localPort_ = 0;
  std::atomic<SendPath> path_{kFirstPath};
  std::atomic<uint64_t> dropped_{0};
  LogSink log_;
};

}  // namespace vxnet
