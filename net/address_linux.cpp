// Literal conversions and the interface list on POSIX.
#include <arpa/inet.h>
#include <netdb.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/address.h"
#include "net/native_addr.h"

namespace vxnet {

std::optional<SockAddr> SockAddr::parse(std::string_view ip, uint16_t port) { return native::parseLiteral(ip, port); }

std::string SockAddr::ip() const { return native::ipText(*this); }

std::optional<SockAddr> resolveIpv4(const std::string& host, uint16_t port) { return native::resolveIpv4(host, port); }

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* ifs = nullptr;
  // A failed call looks to the caller like a machine without interfaces; there is no list to free
  // yet.
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address, with a null pointer here.
    if (!i->ifa_addr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto a = native::fromNative(i->ifa_addr, len);
    if (!a) continue;
    int prefix = -1;
    // Without a netmask of the same family the prefix stays -1, which stands for unknown, while 0
    // is a real length.
    if (i->ifa_netmask && i->ifa_netmask->sa_family == family) {
      const unsigned char* m;
      std::size_t n;
      if (family == AF_INET) {
        m = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
        n = 4;
      } else {
        m = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
        n = 16;
      }
      prefix = 0;
      for (std::size_t k = 0; k < n; ++k) prefix += __builtin_popcount(m[k]);
    }
    out.push_back(InterfaceAddress{*a, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, prefix});
  }
  // The entries in out are built from values, not pointers into the list, so it can be released
  // before returning.
  freeifaddrs(ifs);
  return out;
}

}  // namespace vxnet
