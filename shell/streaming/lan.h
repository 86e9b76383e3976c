// LAN discovery of other shells. Here: no receiver, no groups seen.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vxshell {

void startLanDiscovery();
// The groups seen on the LAN as (code, name) pairs.
std::vector<std::pair<std::string, std::string>> lanGroups();
// The group that this shell announces on the LAN (entering a group), and the
// end of the announcement (leaving it).
void setLanAnnounce(const std::string& code, const std::string& name, const std::string& memberId);
void clearLanAnnounce();

}  // namespace vxshell
