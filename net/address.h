// IP addresses and ports of both families, without any system type.
// address.cpp holds the byte logic and the text forms built on it;
// address_linux.cpp and address_win.cpp the literal conversions and the
// interface list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxnet {

// An IP address with a port. IPv4 addresses are kept as IPv4-mapped IPv6
// addresses (::ffff:a.b.c.d), so that every address of a dual-stack socket
// compares and hashes the same way whichever family it arrived in.
class SockAddr {
 public:
  using Bytes = std::array<uint8_t, 16>;

  SockAddr() = default;  // [::]:0

  static SockAddr fromV4(const uint8_t (&ip)[4], uint16_t port);
  static SockAddr fromV6(const Bytes& ip, uint16_t port, uint32_t scopeId = 0);
  // A numeric IPv4 or IPv6 literal (inet_pton; no names, no brackets, no
  // zone) and a port.
  static std::optional<SockAddr> parse(std::string_view ip, uint16_t port);

  static SockAddr loopbackV4(uint16_t port);  // 127.0.0.1
  static SockAddr anyV4(uint16_t port);       // 0.0.0.0
  static SockAddr loopbackV6(uint16_t port);  // ::1
  static SockAddr anyV6(uint16_t port);       // ::

  // The 16 address bytes in network order (IPv4-mapped for IPv4).
  const Bytes& bytes() const { return ip_; }
  uint16_t port() const { return port_; }
  uint32_t scopeId() const { return scope_; }
  void setPort(uint16_t port) { port_ = port; }

  bool isV4() const;
  bool isLoopback() const;  // 127.0.0.0/8, ::1

  // IPv4 as a dotted quad (never with the "::ffff:" prefix), IPv6 in its
  // usual compressed form, without brackets.
  std::string ip() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;

  bool operator==(const SockAddr& o) const;
  bool operator!=(const SockAddr& o) const { return !(*this == o); }

 private:
  Bytes ip_{};
  uint16_t port_ = 0;
  uint32_t scope_ = 0;
};

struct SockAddrHash {
  std::size_t operator()(const SockAddr& a) const;
};

// True for a numeric IPv4 or IPv6 address (inet_pton), nothing else: no
// names, no brackets, no port, no embedded NUL.
bool isIpLiteral(std::string_view text);

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
  SockAddr address;
  bool up = false;
  bool loopback = false;  // the interface is a loopback interface
  int prefixLength = -1;  // on-link prefix length; -1 when the system gives none
};

// The addresses of the machine's interfaces (system call seam).
std::vector<InterfaceAddress> interfaceAddresses();

// The first IPv4 address that the system's resolver gives for a host name
// (or an IPv4 literal), with the port; nullopt when it does not resolve.
std::optional<SockAddr> resolveIpv4(const std::string& host, uint16_t port);

// Host addresses of the machine's interfaces that are up, each once, IPv4
// first: no loopback addresses and no IPv6 link-local or multicast ones; the
// loopback addresses only when there is nothing else.
std::vector<std::string> localHostAddresses();
// The same choice over a given list (for the system's list and for tests).
std::vector<std::string> hostAddressesOf(const std::vector<InterfaceAddress>& list);

}  // namespace vxnet
