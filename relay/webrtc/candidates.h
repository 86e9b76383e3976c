// The candidates of a session and the servers that help gather them: the
// host candidates on the transport's one port, and with ICE servers the
// server-reflexive and relayed candidates on the same port; the answer
// writer takes whatever list gathering produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/sdp.h"

namespace vxrtc {

// An ICE server ("stun:", "turn:" or "turns:" URL). Used over UDP only.
struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayTransport { Udp, Tcp, Tls };
  Type type = Type::Stun;
  RelayTransport relayTransport = RelayTransport::Udp;
  std::string hostname;
  uint16_t port = 3478;
  std::string username, password;

  // Parses the URL; nullopt with a reason when it is not a usable ICE URL.
  static std::optional<IceServer> parse(const std::string& url, std::string* error);
};

// One end of the selected pair, as reported.
struct Candidate {
  enum class Type { Host, ServerReflexive, PeerReflexive, Relayed };
  Type type = Type::Host;
  std::string address;
  uint16_t port = 0;
};

const char* candidateTypeName(Candidate::Type t);  // "host", "srflx", "prflx", "relay"

// The host candidates on `port`: first `hosts` (the machine's own
// addresses), foundations 1, 2, ... with local preference falling by list
// order; then `additionalHosts` (addresses the viewers reach the machine by
// that it cannot see itself, such as a forwarded public address),
// foundations 900, 901, ... with priorities just below.
std::vector<HostCandidate> gatherHostCandidates(const std::vector<std::string>& hosts,
                                                const std::vector<std::string>& additionalHosts, uint16_t port);

// A server-reflexive candidate (the port's public address as a STUN or TURN
// server saw it) and a relayed one (a TURN allocation, related to the
// mapped address), foundations 950 and 960 onwards by server order.
HostCandidate serverReflexiveCandidate(const vxnet::SockAddr& mapped, uint32_t index);
HostCandidate relayedCandidate(const vxnet::SockAddr& relayed, const vxnet::SockAddr& mapped, uint32_t index);

}  // namespace vxrtc
