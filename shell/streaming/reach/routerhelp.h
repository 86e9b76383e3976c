// Router help: a step-by-step guide (German) for adding the stream's two
// port-forwarding rules by hand, chosen by the router's name as its device
// description gives it. Fifteen router families have their own guide; any
// other name, the empty one included, gets the generic one.
#pragma once

#include <string>

namespace vxshell {

struct RouterHelp {
  std::string router;  // the router's name, or "deinem Router" when unknown
  std::string steps;   // lines separated by "\n", the ports filled in
};

RouterHelp routerHelp(const std::string& routerName, int tcpPort, int udpPort);

}  // namespace vxshell
