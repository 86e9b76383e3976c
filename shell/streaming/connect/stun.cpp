/*
 * Finds out how this computer appears from outside by sending STUN requests and comparing the
 * answers, and which local address its default routes use. The probe takes its server list from
 * the environment or the built-in three, sends through one socket to each server in turn, and
 * judges the mappings collected. Servers that fail are skipped, so only a probe without a single
 * answer reports failure.
 */
#include "streaming/connect/stun.h"

#include <cstdlib>

#include "net/socket.h"
#include "net/stun.h"

namespace vxshell {
namespace {

using json = nlohmann::json;

constexpr int kReplyTimeoutMs = 3000;
constexpr size_t kReplyMax = 512;

// Well-known public resolvers: nothing is sent to them, they only pick the
// default route.
constexpr uint8_t kResolverV4[4] = {1, 1, 1, 1};
constexpr uint8_t kResolverV6[16] = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The leading decimal number of the text from `at`, -1 when there is none.
int octetAt(const std::string& text, size_t at) {
  // At most three digits are read, so the value cannot exceed 999 or overflow.
  int v = -1;
  for (size_t i = at; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < at + 3; ++i)
    v = (v < 0 ? 0 : v * 10) + (text[i] - '0');
  return v;
}

}  // namespace

std::vector<StunServer> parseStunServers(std::string_view list) {
  std::vector<StunServer> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    size_t colon = item.rfind(':');
    // The last colon separates the port. The colon and its digits may take six characters, which
    // limits the port text to five digits and the sum below to 99999 before the range check.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size() || item.size() - colon > 6) continue;
    std::string_view host = item.substr(0, colon), portText = item.substr(colon + 1);
    bool good = true;
    for (char c : host) good = good && hostNameChar(c);
    unsigned port = 0;
    for (char c : portText) {
      good = good && c >= '0' && c <= '9';
      // A character that is no digit spoils the sum, but good is already false then and the item
      // is dropped.
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!good || port == 0 || port > 65535) continue;
    out.push_back({std::string(host), static_cast<uint16_t>(port)});
  }
  return out;
}

std::vector<StunServer> natProbeServers() {
  // A variable that is set but holds no valid item gives an empty list, not the public servers,
  // and the probe then reports failure.
  if (const char* env = std::getenv("VARNIX_STUN_SERVERS"); env && *env) return parseStunServers(env);
  return {kStunServerA, kStunServerB, kStunServerC};
}

bool stunBinding(vxnet::UdpSocket& socket, const std::string& host, uint16_t port, StunMapping& out) {
  auto to = vxnet::resolveIpv4(host, port);
  if (!to || !socket.isOpen()) return false;
  // A fresh id for each request is what tells its answer from a late one to an earlier request on
  // the same socket.
  const vxnet::stun::TransactionId txid = vxnet::stun::randomTransactionId();
  std::vector<uint8_t> request = vxnet::stun::Builder(vxnet::stun::kBindingRequest, txid).finish(nullptr, false);
  socket.sendOne(*to, request.data(), request.size());

  uint8_t reply[kReplyMax];
  vxnet::SockAddr from;
  // Only one datagram is read: a stray one uses up this request even if the right answer would
  // still follow.
  int n = socket.receive(reply, sizeof reply, from, kReplyTimeoutMs);
  // A STUN header has 20 bytes and an attribute header 4, so anything shorter carries no mapping.
  // A receive without data ends here too.
  if (n < 24) return false;
  auto m = vxnet::stun::parse(reply, static_cast<size_t>(n));
  if (!m || m->type != vxnet::stun::kBindingSuccess || m->transactionId != txid) return false;
  if (!m->firstMapping || !m->firstMapping->isV4()) return false;
  // out is written only on success; after a failure it keeps what the caller had in it.
  out.address = m->firstMapping->ip();
  out.port = m->firstMapping->port();
  return true;
}

json probeNatType(const std::vector<StunServer>& servers) {
  // All servers have to be asked from the same local port, as differing mapped ports would
  // otherwise say nothing about the NAT.
  vxnet::UdpSocket socket;
  if (!socket.open(0, "0.0.0.0", nullptr)) return json{{"ok", false}};
  std::vector<StunMapping> mappings;
  for (const StunServer& s : servers) {
    StunMapping m;
    if (stunBinding(socket, s.host, s.port, m)) mappings.push_back(m);
  }
  socket.close();
  if (mappings.empty()) return json{{"ok", false}};

  const std::string& ip = mappings.front().address;
  int first = octetAt(ip, 0);
  size_t dot = ip.find('.');
  int second = dot == std::string::npos ? -1 : octetAt(ip, dot + 1);
  bool cgn = first == 100 && second >= 64 && second <= 127;
  bool priv = !cgn && (first == 10 || (first == 172 && second >= 16 && second <= 31) ||
                       (first == 192 && second == 168));
  bool symmetric = false;
  // Each port is compared with the first answer's; a single answer can never count as symmetric.
  for (const StunMapping& m : mappings) symmetric = symmetric || m.port != mappings.front().port;
  return json{{"ok", true}, {"ip", ip}, {"cgn", cgn}, {"priv", priv}, {"symmetric", symmetric}};
}

json probeNatType() { return probeNatType(natProbeServers()); }

std::string localIpv4() {
  auto local = vxnet::localAddressToward(vxnet::SockAddr::fromV4(kResolverV4, 53));
  if (!local || !local->isV4()) return {};
  return local->ip();
}

std::string localIpv6() {
  vxnet::SockAddr::Bytes resolver;
  for (size_t i = 0; i < resolver.size(); ++i) resolver[i] = kResolverV6[i];
  auto local = vxnet::localAddressToward(vxnet::SockAddr::fromV6(resolver, 53));
  if (!local || local->isV4()) return {};
  std::string text = local->ip();
  // Link-local fe80 and unique local fd00 addresses start with f and are given back as empty.
  if (text.empty() || (text[0] != '2' && text[0] != '3')) return {};
  return text;
}

}  // namespace vxshell
