// The ICE agent's pair table and selection without sockets, and the
// first-byte demultiplexing of the shared port.
#include "relay/webrtc/ice.h"

#include <gtest/gtest.h>

#include "relay/webrtc/demux.h"

namespace vxrtc {
namespace {

Route at(uint16_t port) { return Route{*vxnet::SockAddr::parse("192.0.2.1", port)}; }

TEST(Demux, FirstByteRanges) {
  struct Case {
    int first, last;
    DatagramKind kind;
  } cases[] = {{0, 3, DatagramKind::Stun},    {4, 19, DatagramKind::Other},   {20, 63, DatagramKind::Dtls},
               {64, 127, DatagramKind::Other}, {128, 191, DatagramKind::Rtp}, {192, 255, DatagramKind::Other}};
  for (const auto& c : cases)
    for (int b = c.first; b <= c.last; ++b) EXPECT_EQ(classifyDatagram(static_cast<uint8_t>(b)), c.kind) << b;
  struct Rtcp {
    uint8_t type;
    size_t size;
    bool rtcp;
  } rtcp[] = {{200, 8, true}, {192, 8, true}, {223, 8, true}, {191, 8, false}, {224, 8, false}, {200, 7, false}};
  for (const auto& c : rtcp) {
    uint8_t d[8] = {0x80, c.type};
    EXPECT_EQ(isRtcp(d, c.size), c.rtcp) << int(c.type) << " " << c.size;
  }
}

TEST(IceAgent, ManyCheckedAddressesKeepTheSelectedAndTheNominatedPair) {
  IceAgent ice;
  auto now = IceAgent::Clock::now();
  ice.recordCheck(at(1), false, now);
  EXPECT_EQ(ice.selected(), at(1));  // the first check selects, for DTLS to start
  EXPECT_FALSE(ice.mediaRoute());  // media waits for the proof
  EXPECT_TRUE(ice.confirmPair(at(1)));
  EXPECT_EQ(ice.mediaRoute(), at(1));
  ice.recordCheck(at(2), true, now);  // nominated, not yet proven
  EXPECT_EQ(ice.selected(), at(1));
  // A crowd of checked addresses fills the table several times over.
  for (uint16_t p = 100; p < 100 + 3 * IceAgent::kMaxPairs; ++p) ice.recordCheck(at(p), false, now);
  EXPECT_EQ(ice.mediaRoute(), at(1));
  // The nominated pair was kept: its proof moves the selection there.
  EXPECT_TRUE(ice.confirmPair(at(2)));
  EXPECT_EQ(ice.selected(), at(2));
  EXPECT_EQ(ice.mediaRoute(), at(2));
}

TEST(IceAgent, WithoutNominationTheFirstProvenPairStays) {
  IceAgent ice;
  auto now = IceAgent::Clock::now();
  ice.recordCheck(at(1), false, now);
  ice.recordCheck(at(2), false, now);
  EXPECT_EQ(ice.selected(), at(1));
  EXPECT_TRUE(ice.confirmPair(at(2)));  // proven first, while 1 has not
  EXPECT_EQ(ice.mediaRoute(), at(2));
  EXPECT_FALSE(ice.confirmPair(at(1)));  // proven later: the media stay
  EXPECT_EQ(ice.mediaRoute(), at(2));
  EXPECT_FALSE(ice.confirmPair(at(3)));  // never checked
  EXPECT_EQ(ice.selected(), at(2));
}

// The viewer's side of a full agent's checks: reads them and answers.
struct Viewer {
  std::string ufrag = "view", pwd = "viewerpasswordviewerpass";
  static vxnet::stun::Message read(const IceAgent::Outgoing& o) {
    auto m = vxnet::stun::parse(o.bytes.data(), o.bytes.size());
    EXPECT_TRUE(m);
    return m ? *m : vxnet::stun::Message{};
  }
  std::vector<uint8_t> answer(const IceAgent::Outgoing& o, const std::string& key) const {
    auto m = read(o);
    return vxnet::stun::Builder(vxnet::stun::kBindingSuccess, m.transactionId).xorMappedAddress(o.to.peer).finish(&key);
  }
};

struct FullAgent {
  Viewer viewer;
  IceAgent ice;
  IceAgent::Clock::time_point t0 = IceAgent::Clock::now();
  FullAgent(const std::vector<vxnet::SockAddr>& remotes, const std::vector<uint32_t>& relays) {
    ice.setRemoteUfrag(viewer.ufrag);
    ice.startFull(viewer.pwd, 0xA1B2C3D4, remotes, relays, t0);
  }
  std::vector<IceAgent::Outgoing> poll(int ms) {
    std::vector<IceAgent::Outgoing> out;
    ice.pollChecks(t0 + std::chrono::milliseconds(ms), out);
    return out;
  }
  bool respond(const IceAgent::Outgoing& o, const Route& from, const std::string& key, int ms) {
    auto r = viewer.answer(o, key);
    auto m = vxnet::stun::parse(r.data(), r.size());
    return ice.handleResponse(r.data(), r.size(), from, *m, t0 + std::chrono::milliseconds(ms));
  }
};

TEST(IceAgentFull, ChecksThePairsPacedAndRetransmitsUntilTheyFail) {
  auto v4 = *vxnet::SockAddr::parse("198.51.100.2", 5000), v6 = *vxnet::SockAddr::parse("2001:db8::2", 5000);
  FullAgent a({v4, v6}, {7});
  // Direct pairs first, then the relayed one (IPv4 only through TURN).
  std::vector<Route> order;
  for (int ms = 0; ms <= 150; ms += 10)
    for (auto& o : a.poll(ms))
      if (a.viewer.read(o).type == vxnet::stun::kBindingRequest && std::find(order.begin(), order.end(), o.to) == order.end())
        order.push_back(o.to);
  EXPECT_EQ(order, (std::vector<Route>{Route{v4}, Route{v6}, Route{v4, 7}}));

  FullAgent b({v4}, {});
  auto first = b.poll(0);
  ASSERT_EQ(first.size(), 1u);
  auto m = b.viewer.read(first[0]);
  EXPECT_EQ(m.username, "view:" + b.ice.localUfrag());
  EXPECT_TRUE(m.iceControlled);
  EXPECT_FALSE(m.iceControlling);
  EXPECT_FALSE(m.useCandidate);
  EXPECT_TRUE(m.priority);
  EXPECT_TRUE(vxnet::stun::checkIntegrity(first[0].bytes.data(), first[0].bytes.size(), m, b.viewer.pwd));
  EXPECT_EQ(std::vector<uint8_t>(m.transactionId.begin(), m.transactionId.begin() + 4),
            (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));  // the session's tag
  std::vector<int> sendsAt;
  for (int ms = 10; ms <= 5000; ms += 10)
    if (!b.poll(ms).empty()) sendsAt.push_back(ms);
  EXPECT_EQ(sendsAt, (std::vector<int>{200, 600, 1400, 3000}));
}

TEST(IceAgentFull, OnlyAnAuthenticAnswerFromThePairCounts) {
  auto v = *vxnet::SockAddr::parse("198.51.100.2", 5000), other = *vxnet::SockAddr::parse("198.51.100.3", 5000);
  FullAgent a({v}, {});
  auto out = a.poll(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(a.respond(out[0], Route{v}, "wrongpassword", 10));
  EXPECT_FALSE(a.respond(out[0], Route{other}, a.viewer.pwd, 10));  // not where the check went
  EXPECT_FALSE(a.respond(out[0], Route{v, 7}, a.viewer.pwd, 10));   // nor through TURN
  EXPECT_TRUE(a.respond(out[0], Route{v}, a.viewer.pwd, 10));
  EXPECT_FALSE(a.respond(out[0], Route{v}, a.viewer.pwd, 20));  // answered already
}

TEST(IceAgentFull, TheNominationCountsOnceOurCheckOfThePairSucceeded) {
  auto v = *vxnet::SockAddr::parse("198.51.100.2", 5000);
  Route direct{v}, relayed{v, 7};
  FullAgent a({}, {7});
  auto now = a.t0;
  // The viewer's first check (through TURN) selects for DTLS and triggers
  // our check at once.
  a.ice.recordCheck(relayed, false, now);
  auto triggered = a.poll(0);
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].to, relayed);
  EXPECT_EQ(a.ice.selected(), relayed);
  // Then directly, with USE-CANDIDATE: not yet ours to take; our check of
  // it goes out when the pace allows.
  a.ice.recordCheck(direct, true, now);
  EXPECT_TRUE(a.poll(10).empty());
  auto second = a.poll(50);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].to, direct);
  EXPECT_TRUE(a.ice.confirmPair(relayed));
  EXPECT_TRUE(a.ice.confirmPair(direct) == false);  // proven, but not nominated yet
  EXPECT_EQ(a.ice.mediaRoute(), relayed);
  // Our check of the direct pair succeeds: the nomination holds now.
  EXPECT_TRUE(a.respond(second[0], direct, a.viewer.pwd, 60));
  EXPECT_EQ(a.ice.selected(), direct);
  EXPECT_EQ(a.ice.mediaRoute(), direct);

  // Consent: the selected pair is checked about every 5 s, a check sent
  // again as it was; only answers keep consent.
  std::vector<IceAgent::Outgoing> consent;
  for (int ms = 100; ms <= 5700; ms += 100)
    for (auto& o : a.poll(ms))
      if (o.to == direct) consent.push_back(o);
  ASSERT_EQ(consent.size(), 3u);  // 5000 ms, again at 5200 and 5600
  EXPECT_EQ(consent[0].bytes, consent[2].bytes);
  EXPECT_TRUE(a.ice.consentExpired(a.t0 + std::chrono::seconds(31), std::chrono::seconds(30)));
  EXPECT_TRUE(a.respond(consent[0], direct, a.viewer.pwd, 5700));
  EXPECT_FALSE(a.ice.consentExpired(a.t0 + std::chrono::seconds(31), std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vxrtc
