// The network phase of a broadcast start (thread body): runs after the
// broadcast is up on the LAN and ends the "opening" state. The search for
// public addresses and router port openings belongs here; this shell has
// none yet, so the broadcast goes live with its LAN links.
#pragma once

#include <string>
#include <vector>

namespace vxshell {

void streamNetworkPhase(std::vector<std::string> hosts);

}  // namespace vxshell
