#include "streaming/lan.h"

void startLanDiscovery() {}
std::vector<std::pair<std::string, std::string>> lanGroups() { return {}; }
