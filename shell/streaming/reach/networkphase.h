// The network phase of a broadcast start and the address watch of a live
// broadcast: the router's port mappings and IPv6 pinholes for the stream's
// ports, the public addresses the relay announces, the public links of the
// broadcast status, and their removal at stop. Every call blocks on the
// router; none runs on the UI thread.
#pragma once

#include <string>
#include <vector>

namespace vxshell {

// Thread body started by the broadcast start with the hosts it pushed last
// ("streamLastHosts"). Ends the "opening" state of its own broadcast.
void streamNetworkPhase(std::vector<std::string> previousHosts);

// Thread body of the address watch (timer 109 while the broadcast is live).
void watchPublicAddress();

// The stop's part: takes the broadcast's pinholes and mapping flag and removes
// them at the router on a detached thread.
void releaseStreamPorts();

// For the connectivity test while a broadcast is live: maps one of the
// stream's ports with the broadcast's own description and leaves the mapping
// to the broadcast (its stop removes it). False when the router refused.
bool mapLiveStreamPort(int port, const std::string& protocol);

}  // namespace vxshell
