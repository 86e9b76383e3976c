// The one UDP socket of the transport and the batched send path.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxrtc {

// A UDP endpoint. IPv4 addresses are kept as IPv4-mapped IPv6 addresses so
// that every address of the dual-stack socket compares the same way.
struct SockAddr {
  sockaddr_in6 sin6{};

  static std::optional<SockAddr> fromSockaddr(const sockaddr* sa, socklen_t len);
  // Parses a numeric IPv4 or IPv6 literal (inet_pton) and a port.
  static std::optional<SockAddr> parse(const std::string& ip, uint16_t port);

  bool isV4() const;
  uint16_t port() const { return ntohs(sin6.sin6_port); }
  // IPv4 as dotted quad, IPv6 without brackets.
  std::string ip() const;
  // "ip:port" or "[ip]:port".
  std::string toString() const;
  // Writes the plain family form (sockaddr_in for IPv4) for a single-stack
  // socket; returns its length.
  socklen_t toPlain(sockaddr_storage& out) const;

  bool operator==(const SockAddr& o) const;
  bool operator!=(const SockAddr& o) const { return !(*this == o); }
};

struct SockAddrHash {
  size_t operator()(const SockAddr& a) const;
};

// One outgoing datagram: a view into memory that stays valid for the call.
struct Datagram {
  const uint8_t* data;
  size_t size;
};

// How the socket sends a batch; chosen at first use and remembered.
enum class SendPath { Gso, Mmsg, Sendto };

const char* sendPathName(SendPath p);

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds a dual-stack socket on [::]:port (or on bindAddress when given;
  // an IPv4 literal binds an IPv4-only socket). port 0 picks a free port.
  bool open(uint16_t port, const std::string& bindAddress, std::string* error);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t localPort() const { return localPort_; }

  // Waits up to timeoutMs for a datagram; returns its size, 0 on timeout or
  // a transient error, -1 when the socket is closed.
  int receive(uint8_t* buf, size_t cap, SockAddr& from, int timeoutMs);

  // Sends the datagrams to one destination with as few system calls as
  // possible: runs of equal-sized datagrams (the last of a run may be
  // shorter) go out as UDP_SEGMENT (GSO) messages, all runs in one sendmmsg.
  // Where GSO is refused the socket falls back to one sendmmsg of plain
  // datagrams, and to sendto where that fails too. Returns the number of
  // datagrams handed to the kernel.
  size_t sendBatch(const SockAddr& to, const Datagram* dgrams, size_t count);
  bool sendOne(const SockAddr& to, const uint8_t* data, size_t size);

  SendPath sendPath() const { return path_.load(std::memory_order_relaxed); }
  // Datagrams that the kernel did not take (send buffer full, errors).
  uint64_t droppedDatagrams() const { return dropped_; }
  // For benchmarks and tests: start from a given path (it still falls back).
  void forceSendPath(SendPath p) { path_ = p; }

 private:
  size_t sendGso(const SockAddr& to, const Datagram* d, size_t n, bool& refused);
  size_t sendMmsg(const SockAddr& to, const Datagram* d, size_t n, bool& refused);
  size_t sendEach(const SockAddr& to, const Datagram* d, size_t n);

  int fd_ = -1;
  bool dualStack_ = true;
  uint16_t localPort_ = 0;
  std::atomic<SendPath> path_{SendPath::Gso};
  std::atomic<uint64_t> dropped_{0};
};

// Host addresses of the machine's interfaces that are up: IPv4 and global
// IPv6, without loopback and link-local addresses; the loopback addresses
// only when there is nothing else.
std::vector<std::string> localHostAddresses();

}  // namespace vxrtc
