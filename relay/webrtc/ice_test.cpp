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

}  // namespace
}  // namespace vxrtc
