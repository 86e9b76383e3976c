/*
 * Sets the multicast TTL of an IPv4 socket through Winsock.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "streaming/connect/upnp_os.h"

namespace vxshell::upnp_os {

bool setMulticastTtl(vxnet::Socket s, int ttl) {
  // Passed as a DWORD through Winsock's const char* parameter.
  DWORD value = static_cast<DWORD>(ttl);
  return setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

}  // namespace vxshell::upnp_os
