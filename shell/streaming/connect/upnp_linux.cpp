/*
 * Sets the multicast TTL of an IPv4 socket with setsockopt, reporting failure as false.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "streaming/connect/upnp_os.h"

namespace vxshell::upnp_os {

bool setMulticastTtl(vxnet::Socket s, int ttl) {
  return setsockopt(static_cast<int>(s), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}

}  // namespace vxshell::upnp_os
