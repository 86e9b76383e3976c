// LAN discovery: while in a group the shell announces the group's code, its
// player name and member id every 4 s as a UDP broadcast on port 8788; from
// start-up on it listens there and remembers the groups of other shells for
// 12 s. One background thread for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/address.h"
#include "streaming/connect/lanmessage.h"

namespace vxshell {

inline constexpr std::uint64_t kLanAnnounceMs = 4000;
inline constexpr std::uint64_t kLanForgetMs = 12000;
// Groups kept at most: a flood of made-up codes cannot grow the list further.
inline constexpr std::size_t kLanGroupsMax = 256;

// Opens the discovery socket and starts the discovery thread unless the
// socket is already open; a failed socket or bind leaves discovery off until
// the next call. Calls are serialised.
void startLanDiscovery();
// What is announced from now on; starts discovery when it is off.
void setLanAnnounce(const std::string& code, const std::string& name, const std::string& memberId);
// Stops announcing (name and id stay: the id still marks own datagrams).
void clearLanAnnounce();

// The (code, name) pairs heard in the last 12 s in ascending code order;
// older entries are dropped.
std::vector<std::pair<std::string, std::string>> lanGroups();
// The payload of the page event "lan-groups": [{"code", "name"}, ...].
nlohmann::json lanGroupsJson();

// "255.255.255.255", then the broadcast address of every IPv4 address of an
// interface that is up and no loopback, in the system's order.
std::vector<std::string> broadcastAddresses();
std::vector<std::string> broadcastAddressesOf(const std::vector<vxnet::InterfaceAddress>& list);
// Where the announcements go: the IPv4 literal in VARNIX_LAN_BROADCAST when
// set (tests keep their datagrams on their own network), else broadcastAddresses.
std::vector<std::string> lanAnnounceTargets();

// The groups heard, by code, with the tick of their last datagram.
class LanGroupsSeen {
 public:
  void heard(const LanHeard& group, std::uint64_t nowMs);
  std::vector<std::pair<std::string, std::string>> current(std::uint64_t nowMs);

 private:
  struct Entry {
    std::string name;
    std::uint64_t tick;
  };
  void dropOld(std::uint64_t nowMs);  // caller holds mutex_
  std::mutex mutex_;
  std::map<std::string, Entry> seen_;
};

}  // namespace vxshell
