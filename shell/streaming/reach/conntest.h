// The connectivity test: whether friends on the internet can reach this
// computer, and why not. Four checks (public IPv4, NAT type, the router's
// automatic port opening, the direct IPv6 path) with German texts and one
// verdict. Blocks for the whole test (seconds); it leaves nothing behind at
// the router.
#pragma once

#include <nlohmann/json.hpp>

namespace vxshell {

// {"verdict", "publicIp", "steps": [{"key", "state", "label", "detail"}, ...]}
nlohmann::json runConnectivityTest();

}  // namespace vxshell
