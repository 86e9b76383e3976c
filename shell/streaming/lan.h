// LAN discovery of other shells. Here: no receiver, no groups seen.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vxshell {

void startLanDiscovery();
// The groups seen on the LAN as (code, name) pairs.
std::vector<std::pair<std::string, std::string>> lanGroups();

}  // namespace vxshell
