// What the internet sees of this computer: the local addresses of the
// default routes and the NAT probe over STUN Binding requests (IPv4). All
// calls block (run them on a worker thread), share no state and write no log
// line; every failure shows only in the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/udp.h"

namespace vxshell {

// What one STUN server reported.
struct StunMapping {
  std::string address;  // dotted decimal
  int32_t port = 0;
};

struct StunServer {
  std::string host;
  uint16_t port = 0;
};

// The public servers of the probe, asked in this order.
inline const StunServer kStunServerA{"stun.l.google.com", 19302};
inline const StunServer kStunServerB{"stun1.l.google.com", 19302};
inline const StunServer kStunServerC{"stun.cloudflare.com", 3478};

// The servers of the probe: VARNIX_STUN_SERVERS when set ("host:port" items
// separated by commas; items that do not parse are left out), else the three
// public ones above.
std::vector<StunServer> natProbeServers();
std::vector<StunServer> parseStunServers(std::string_view list);

// Sends one Binding request from `socket` (an open, bound IPv4 UDP socket
// that the caller owns and may reuse) to host:port and waits up to 3000 ms
// for the success response with the request's transaction id. True when it
// carried a mapped IPv4 address; the first of MAPPED-ADDRESS and
// XOR-MAPPED-ADDRESS in the message counts.
bool stunBinding(vxnet::UdpSocket& socket, const std::string& host, uint16_t port, StunMapping& out);

// Asks the servers one after another from one socket: {"ok": false} when none
// answered, else {"ok": true, "ip" (the first answer's address), "cgn"
// (100.64.0.0/10), "priv" (RFC 1918, false when "cgn"), "symmetric" (the
// answers name more than one port)}.
nlohmann::json probeNatType();
nlohmann::json probeNatType(const std::vector<StunServer>& servers);

// The local IPv4 address of the default route, empty without one.
std::string localIpv4();
// The local global IPv6 address (2000::/3) of the default route, empty when
// there is none.
std::string localIpv6();

}  // namespace vxshell
