/*
 * Parses ICE server URLs into IceServer values and builds the candidates a session can offer. The
 * parser and the builders share no state. Priorities follow the ICE layout: type preference in the
 * top byte, local preference in the middle 16 bits, and 255 (256 minus component 1) at the bottom.
 */
#include "relay/webrtc/candidates.h"

#include <algorithm>
#include <cctype>

namespace vxrtc {
namespace {

// Colons are allowed because IPv6 addresses arrive here without their brackets.
bool hostnameOk(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

}  // namespace

const char* candidateTypeName(Candidate::Type t) {
  switch (t) {
    case Candidate::Type::ServerReflexive: return "srflx";
    case Candidate::Type::PeerReflexive: return "prflx";
    case Candidate::Type::Relayed: return "relay";
    default: return "host";
  }
}

// `error` may be null. For example, "turn:host:5000?transport=tcp" gives a Turn server "host" on
// port 5000 with relay transport Tcp. Credentials are not read from the URL and stay empty.
std::optional<IceServer> IceServer::parse(const std::string& url, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<IceServer> {
    if (error) *error = why;
    return std::nullopt;
  };
  IceServer s;
  size_t colon = url.find(':');
  if (colon == std::string::npos) return fail("ICE server URL without scheme");
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A query on a STUN URL has been cut off by now and is ignored.
  if (scheme == "stun" || scheme == "stuns") {
    s.type = Type::Stun;
    s.port = scheme == "stuns" ? 5349 : 3478;
  } else if (scheme == "turn" || scheme == "turns") {
    s.type = Type::Turn;
    s.port = scheme == "turns" ? 5349 : 3478;
    s.relayTransport = scheme == "turns" ? RelayTransport::Tls : RelayTransport::Udp;
    // A "turns" URL stays Tls with either accepted query.
    if (query == "transport=tcp")
      s.relayTransport = scheme == "turns" ? RelayTransport::Tls : RelayTransport::Tcp;
    else if (!query.empty() && query != "transport=udp")
      return fail("unsupported ICE server URL query");
  } else {
    return fail("unsupported ICE server URL scheme");
  }
  // host, host:port, [v6], [v6]:port
  std::string host = rest, portText;
  // Brackets keep the address's own colons apart from the port: "[::1]:3479" gives "::1" and
  // "3479".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return fail("malformed ICE server address");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("malformed ICE server address");
      portText = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string::npos && rest.find(':') == c) {
    // Reached only with exactly one colon; a bare IPv6 address has several and is kept whole as
    // the host.
    host = rest.substr(0, c);
    portText = rest.substr(c + 1);
  }
  if (!hostnameOk(host)) return fail("malformed ICE server host");
  // An empty port, as in "host:", keeps the scheme's default.
  if (!portText.empty()) {
    int p = 0;
    for (char ch : portText) {
      // Checking p before multiplying bounds it to 655359, so a long run of digits cannot
      // overflow.
      if (!std::isdigit(static_cast<unsigned char>(ch)) || p > 65535) return fail("malformed ICE server port");
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) return fail("malformed ICE server port");
    s.port = static_cast<uint16_t>(p);
  }
  s.hostname = host;
  return s;
}

// The first host gets priority 2130706431 and each later one 256 less. Both lists keep their order
// in the result.
std::vector<HostCandidate> gatherHostCandidates(const std::vector<std::string>& hosts,
                                                const std::vector<std::string>& additionalHosts, uint16_t port) {
  std::vector<HostCandidate> out;
  out.reserve(hosts.size() + additionalHosts.size());
  uint32_t i = 0;
  for (const auto& h : hosts) {
    // host type preference 126, local preference falling by list order.
    out.push_back(HostCandidate{h, port, i + 1, (126u << 24) | ((65535u - i) << 8) | 255u});
    ++i;
  }
  i = 0;
  for (const auto& h : additionalHosts) {
    // These fall by 1 per entry and stay below those of the first list.
    out.push_back(HostCandidate{h, port, 900 + i, 1686052607u - i});
    ++i;
  }
  return out;
}

// Type preferences 100 (server-reflexive) and 0 (relayed), local
// preference falling by server order.
HostCandidate serverReflexiveCandidate(const vxnet::SockAddr& mapped, uint32_t index) {
  HostCandidate c{mapped.ip(), mapped.port(), 950 + index, (100u << 24) | ((65535u - index) << 8) | 255u};
  c.type = "srflx";
  // The placeholder keeps the machine's local address out of the candidate.
  c.relatedAddress = "0.0.0.0";
  return c;
}

HostCandidate relayedCandidate(const vxnet::SockAddr& relayed, const vxnet::SockAddr& mapped, uint32_t index) {
  // Type preference 0 adds no top byte: index 0 gives 16777215, below any server-reflexive
  // candidate.
  HostCandidate c{relayed.ip(), relayed.port(), 960 + index, ((65535u - index) << 8) | 255u};
  c.type = "relay";
  c.relatedAddress = mapped.ip();
  c.relatedPort = mapped.port();
  return c;
}

}  // namespace vxrtc
