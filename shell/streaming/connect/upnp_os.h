// The socket option that the SSDP search needs beyond the network library.
#pragma once

#include "net/socket.h"

namespace vxshell::upnp_os {

// IP_MULTICAST_TTL of an IPv4 UDP socket; false when the system refused it.
bool setMulticastTtl(vxnet::Socket s, int ttl);

}  // namespace vxshell::upnp_os
