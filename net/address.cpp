/*
 * Builds, classifies, compares and prints addresses held as 16 bytes, with IPv4 in mapped form:
 * ten zero bytes, two 0xff bytes, then the four IPv4 bytes. The factories write that form, isV4
 * recognises it, and the loopback test, the printing and the interface selection branch on isV4.
 * Parsing a literal and producing the bare address text are left to the platform sources.
 */
#include "net/address.h"

#include <algorithm>
#include <cstring>

namespace vxnet {

SockAddr SockAddr::fromV4(const uint8_t (&ip)[4], uint16_t port) {
  SockAddr a;
  a.ip_[10] = 0xff;
  a.ip_[11] = 0xff;
  std::memcpy(a.ip_.data() + 12, ip, 4);
  a.port_ = port;
  return a;
}

SockAddr SockAddr::fromV6(const Bytes& ip, uint16_t port, uint32_t scopeId) {
  SockAddr a;
  a.ip_ = ip;
  a.port_ = port;
  // A scope belongs to a link-local IPv6 address only; a mapped IPv4
  // address that came in as IPv6 must equal the same address that came in
  // as IPv4.
  a.scope_ = a.isV4() ? 0 : scopeId;
  return a;
}

SockAddr SockAddr::loopbackV4(uint16_t port) { return fromV4({127, 0, 0, 1}, port); }
SockAddr SockAddr::anyV4(uint16_t port) { return fromV4({0, 0, 0, 0}, port); }

SockAddr SockAddr::loopbackV6(uint16_t port) {
  Bytes b{};
  b[15] = 1;
  return fromV6(b, port);
}

SockAddr SockAddr::anyV6(uint16_t port) { return fromV6(Bytes{}, port); }

bool SockAddr::isV4() const {
  for (int i = 0; i < 10; ++i)
    if (ip_[i] != 0) return false;
  return ip_[10] == 0xff && ip_[11] == 0xff;
}

bool SockAddr::isLoopback() const {
  if (isV4()) return ip_[12] == 127;
  Bytes one{};
  one[15] = 1;
  return ip_ == one;
}

std::string SockAddr::toString() const {
  if (isV4()) return ip() + ":" + std::to_string(port_);
  return "[" + ip() + "]:" + std::to_string(port_);
}

bool SockAddr::operator==(const SockAddr& o) const {
  return port_ == o.port_ && ip_ == o.ip_ && scope_ == o.scope_;
}

bool isIpLiteral(std::string_view text) { return SockAddr::parse(text, 0).has_value(); }

// FNV-1a over the address bytes, then the port as one unit. The scope is left out: equal addresses
// still hash alike, and those that differ only in scope collide and are told apart by operator==.
std::size_t SockAddrHash::operator()(const SockAddr& a) const {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : a.bytes()) h = (h ^ b) * 1099511628211ull;
  h = (h ^ a.port()) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

std::vector<std::string> hostAddressesOf(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> out, loop;
  for (const InterfaceAddress& i : list) {
    if (!i.up) continue;
    const SockAddr& a = i.address;
    const SockAddr::Bytes& b = a.bytes();
    // fe80::/10: the mask keeps the top two bits of the second byte, so febf:: matches (0xbf &
    // 0xc0 = 0x80) and fec0:: does not.
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    bool multicast = b[0] == 0xff;
    if (!a.isV4() && (linkLocal || multicast)) continue;
    std::string ip = a.ip();
    auto& target = (i.loopback || a.isLoopback()) ? loop : out;
    if (std::find(target.begin(), target.end(), ip) == target.end()) target.push_back(ip);
  }
  // IPv4 first, as browsers try them first too.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // True only when a is IPv4 and b is IPv6. Within a family neither sorts first, so the stable
    // sort keeps the interface order.
    return (a.find(':') == std::string::npos) > (b.find(':') == std::string::npos);
  });
  return out.empty() ? loop : out;
}

std::vector<std::string> localHostAddresses() { return hostAddressesOf(interfaceAddresses()); }

}  // namespace vxnet
