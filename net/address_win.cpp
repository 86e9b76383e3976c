// Literal conversions and the interface list on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "net/address.h"
#include "net/native_addr.h"
#include "net/socket.h"

namespace vxnet {

std::optional<SockAddr> SockAddr::parse(std::string_view ip, uint16_t port) { return native::parseLiteral(ip, port); }

std::string SockAddr::ip() const { return native::ipText(*this); }

std::optional<SockAddr> resolveIpv4(const std::string& host, uint16_t port) {
  if (!initSockets()) return std::nullopt;  // the resolver needs Winsock started
  return native::resolveIpv4(host, port);
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  // Starting from the overflow code lets the loop make its first call.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: a few tries.
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    // When the buffer is too small, the call stores the needed size in size, and the next round
    // resizes to it before trying again.
    r = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Reached with the overflow code too when all four tries were too small; any failure gives an
  // empty list.
  if (r != NO_ERROR) return out;
  // The adapter records and the addresses they point to lie inside buf, so it must not be resized
  // or destroyed during this walk.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    bool up = ad->OperStatus == IfOperStatusUp;
    bool loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Status and type belong to the adapter, so each of its unicast addresses gets the same up and
    // loopback flags.
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      auto a = native::fromNative(u->Address.lpSockaddr, u->Address.iSockaddrLength);
      if (a) out.push_back(InterfaceAddress{*a, up, loopback, static_cast<int>(u->OnLinkPrefixLength)});
    }
  }
  return out;
}

}  // namespace vxnet
