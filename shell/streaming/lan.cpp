#include "streaming/lan.h"

namespace vxshell {

void startLanDiscovery() {}
std::vector<std::pair<std::string, std::string>> lanGroups() { return {}; }

}  // namespace vxshell
