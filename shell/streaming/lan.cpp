/*
 * Keeps no state: starting, announcing and clearing do nothing, and the group list stays empty.
 */
#include "streaming/lan.h"

namespace vxshell {

void startLanDiscovery() {}
std::vector<std::pair<std::string, std::string>> lanGroups() { return {}; }
void setLanAnnounce(const std::string&, const std::string&, const std::string&) {}
void clearLanAnnounce() {}

}  // namespace vxshell
