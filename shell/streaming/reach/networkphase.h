// The network phase of a broadcast start and the address watch of a live
// broadcast: the router's port mappings and IPv6 pinholes for the stream's
// ports, the public addresses the relay announces, the public links of the
// broadcast status, and their removal at stop. Every call blocks on the
// router; none runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/http/httpclient.h"

namespace vxshell {

// The relay's ICE port beside the viewer server's 8787.
inline constexpr int kStreamMediaPort = 8189;

// Thread body started by the broadcast start with the hosts it pushed last
// ("streamLastHosts") and the broadcast's epoch (broadcastEpoch when it
// started). Ends the "opening" state of its own broadcast; a phase whose
// broadcast was stopped meanwhile changes no status and leaves no mapping or
// pinhole of its own behind.
void streamNetworkPhase(std::vector<std::string> previousHosts, std::uint64_t epoch);

// Thread body of the address watch (timer 109 while the broadcast is live).
void watchPublicAddress();

// The stop's part: takes the broadcast's pinholes and mapping flag and removes
// them at the router on a detached thread.
void releaseStreamPorts();

// For the connectivity test while a broadcast is live: maps one of the
// stream's ports with the broadcast's own description and leaves the mapping
// to the broadcast (its stop removes it). False when the router refused.
bool mapLiveStreamPort(int port, const std::string& protocol);
// The same for a pinhole of the local global IPv6 address: it is left to the
// broadcast, whose stop deletes it, instead of being deleted at once, which
// could take the broadcast's own pinhole away. False when none was made.
bool openLiveStreamPinhole(const std::string& ipv6, int port, const std::string& protocol);

// --- the texts and rules of the phase (portable, no network) ----------------

// "http://" + IPv4 + ":8787/" and "http://[" + IPv6 + "]:8787/".
std::string ipv4StreamLink(const std::string& ipv4);
std::string ipv6StreamLink(const std::string& ipv6);

// The public addresses the relay announces: the external IPv4 address (known
// and not forceV6), then the local global IPv6 address (known).
std::vector<std::string> publicStreamHosts(const std::string& ext, const std::string& ip6, bool forceV6);

// What the "/instanz" answer on the public address says: another shell of
// the product holds it (not this one, seen through the router's hairpin),
// and the group it is in when that is a group code.
struct OtherInstance {
  bool found = false;
  std::string group;
};
OtherInstance otherInstanceOf(const HttpResult& answer, const std::string& ownId);

// The public link keys of the status after the phase: "linkV4", "linkV6",
// "internet", "ipv6Only", "needsForward", and "link" when the phase changes
// it (else absent: the LAN link stays).
struct PhaseOutcome {
  std::string ext;  // the router's external IPv4 address, "" when unknown
  bool tcpOk = false, udpOk = false;
  std::string ip6;  // the local global IPv6 address, "" when none
  bool ip6Ok = false;
};
nlohmann::json publicLinkKeys(const PhaseOutcome& outcome);

// Test seam: the clock of the pinholes' age (tickMs when unset).
void setNetworkPhaseClockForTests(std::function<std::uint64_t()> clock);

}  // namespace vxshell
