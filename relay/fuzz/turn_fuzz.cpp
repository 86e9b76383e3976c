// Fuzz target for the STUN/TURN client: the input is a run of datagrams
// "from the server" (two length bytes before each). A datagram that looks
// like STUN gets the transaction id of the client's latest request, so that
// answers reach the allocation, refresh, permission and channel logic; the
// client's timers run between datagrams. Whatever comes in, what the client
// hands back as peer data lies inside the datagram, and what it sends
// parses as STUN.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay/webrtc/turnclient.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "turn_fuzz: %s\n", what);
  std::abort();
}

void checkOut(const vxrtc::IceServerClient::Outbox& out) {
  for (const auto& d : out)
    if (!vxnet::stun::parse(d.data(), d.size())) fail("the client sent a message that does not parse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vxrtc;
  std::string err;
  auto server = IceServer::parse(size > 0 && (data[0] & 1) ? "stun:192.0.2.50" : "turn:192.0.2.50", &err);
  server->username = "viewer";
  server->password = "secret";
  auto at = *vxnet::SockAddr::parse("192.0.2.50", 3478);
  IceServerClient c(*server, at);
  auto now = IceServerClient::Clock::now();
  IceServerClient::Outbox out;
  c.start(now, out);
  checkOut(out);
  std::vector<uint8_t> lastRequest = out.empty() ? std::vector<uint8_t>() : out.back();
  size_t pos = size > 0 ? 1 : 0;
  int step = 0;
  while (pos + 2 <= size) {
    size_t n = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
    std::vector<uint8_t> d(data + pos + 2, data + pos + 2 + n);
    pos += 2 + n;
    if (d.size() >= 20 && lastRequest.size() >= 20 && d[0] < 4) std::memcpy(d.data() + 8, lastRequest.data() + 8, 12);
    out.clear();
    auto in = c.handle(d.data(), d.size(), now, out);
    if (in.kind == IceServerClient::Inbound::Kind::PeerData &&
        (in.data < d.data() || in.data + in.size > d.data() + d.size()))
      fail("peer data outside the datagram");
    if (c.state() == IceServerClient::State::Ready && ++step % 3 == 0) {
      auto peer = *vxnet::SockAddr::parse("203.0.113.20", static_cast<uint16_t>(50000 + step));
      c.addPeer(peer, now, out);
      auto w = c.wrap(peer, d.data(), d.size());
      if (!w.empty() && w[0] < 4 && !vxnet::stun::parse(w.data(), w.size())) fail("a Send indication does not parse");
    }
    now += std::chrono::milliseconds(300);
    c.tick(now, out);
    checkOut(out);
    if (!out.empty() && out.back()[0] < 4) lastRequest = out.back();
  }
  out.clear();
  c.release(out);
  checkOut(out);
  return 0;
}
