/*
 * Runs UdpSocket over real loopback sockets, with a receiver and a sender in one process. The
 * tests cover the source address a receiver sees, the edge results of open, receive and send, and
 * whole batches over each send path. Binding to port 0 lets the system pick free ports, so
 * destinations are built from localPort() after open. Which send path ends up in use depends on
 * the machine, so the batch test derives its expected log lines from the final path.
 */
#include "net/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vxnet;

namespace {

using Bytes = std::vector<uint8_t>;

// Finds out by binding whether ::1 exists; the probe socket closes again on return.
bool ipv6Loopback() {
  UdpSocket probe;
  return probe.open(0, "::1", nullptr);
}

}  // namespace

// An IPv4 sender reaches a dual-stack socket as a mapped IPv6 address. The receiver must still
// report it in plain IPv4 form, and that form must work as a destination for the reply.
TEST(UdpSocket, DatagramsCarryTheirSource) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  struct Case {
    const char* receiverBind;
    const char* senderBind;
    const char* destination;
    const char* sourceText;
  } cases[] = {
      {"", "127.0.0.1", "127.0.0.1", "127.0.0.1"},  // dual-stack receiver, IPv4 sender: no "::ffff:"
      {"", "::1", "::1", "::1"},
      {"", "", "127.0.0.1", "127.0.0.1"},  // dual-stack to dual-stack over IPv4
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
      {"::1", "", "::1", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("receiver '") + c.receiverBind + "', sender '" + c.senderBind + "'");
    UdpSocket rx, tx;
    std::string err;
    ASSERT_TRUE(rx.open(0, c.receiverBind, &err)) << err;
    ASSERT_TRUE(tx.open(0, c.senderBind, &err)) << err;
    ASSERT_NE(rx.localPort(), 0);
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(tx.sendOne(*SockAddr::parse(c.destination, rx.localPort()), payload, sizeof payload));
    uint8_t buf[64];
    SockAddr from;
    ASSERT_EQ(rx.receive(buf, sizeof buf, from, 2000), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), Bytes(payload, payload + 5));
    EXPECT_EQ(from.ip(), c.sourceText);
    EXPECT_EQ(from.port(), tx.localPort());
    // The source answers back: the address works as a destination.
    ASSERT_TRUE(rx.sendOne(from, payload, 2));
    SockAddr back;
    EXPECT_EQ(tx.receive(buf, sizeof buf, back, 2000), 2);
    EXPECT_EQ(back.port(), rx.localPort());
  }
}

TEST(UdpSocket, OpenCutTimeOutAndClose) {
  UdpSocket a, b;
  std::string err;
  EXPECT_FALSE(a.open(0, "localhost", &err));
  EXPECT_EQ(err, "bind address localhost: not an IP address");
  ASSERT_TRUE(a.open(0, "127.0.0.1", &err)) << err;
  // Socket a still holds this port on the same address, so the second bind has to fail.
  EXPECT_FALSE(b.open(a.localPort(), "127.0.0.1", &err));
  EXPECT_EQ(err.rfind("bind: ", 0), 0u) << err;
  // An IPv4 socket has no IPv6 destinations.
  const uint8_t one = 1;
  EXPECT_FALSE(a.sendOne(*SockAddr::parse("::1", 9), &one, 1));
  // A datagram longer than the buffer arrives cut, and counts.
  ASSERT_TRUE(b.open(0, "127.0.0.1", &err)) << err;
  uint8_t big[100];
  for (int i = 0; i < 100; ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(b.sendOne(SockAddr::loopbackV4(a.localPort()), big, sizeof big));
  uint8_t buf[8];
  SockAddr from;
  // Only the first 8 of the 100 bytes fit, and the result is the number stored, not the size sent.
  ASSERT_EQ(a.receive(buf, sizeof buf, from, 1000), 8);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(big, big + 8));
  EXPECT_EQ(from.port(), b.localPort());
  // The 92 bytes cut off are gone and do not come back as a second datagram, so this read times
  // out with 0.
  EXPECT_EQ(a.receive(buf, sizeof buf, from, 50), 0);
  a.close();
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(a.receive(buf, sizeof buf, from, 50), -1);
  // With a closed socket and a count of 0 the call returns before it looks at the null pointer.
  EXPECT_EQ(a.sendBatch(SockAddr::loopbackV4(9), nullptr, 0), 0u);
}

// Each path, forced as the first: the datagrams arrive with their
// boundaries, and every fall-back to a simpler path is reported once.
TEST(UdpSocket, BatchesKeepDatagramBoundariesOnEveryPath) {
  // The sizes exercise the rules for GSO runs. They split into 100 | 1200 1200 1200 800 | 50 |
  // 1200 1200 | 1216 four times | 0 | 7, so 14 datagrams make 7 messages.
  std::vector<std::size_t> sizes = {100, 1200, 1200, 1200, 800, 50, 1200, 1200, 1216, 1216, 1216, 1216, 0, 7};
  for (SendPath path : {SendPath::Gso, SendPath::Mmsg, SendPath::Sendto}) {
    SCOPED_TRACE(sendPathName(path));
    UdpSocket a, b;
    std::string err;
    ASSERT_TRUE(a.open(0, "", &err)) << err;
    ASSERT_TRUE(b.open(0, "127.0.0.1", &err)) << err;
    std::vector<std::string> lines;
    a.setLog([&](LogLevel level, const std::string& line) {
      lines.push_back((level == LogLevel::Info ? "info: " : "warning: ") + line);
    });
    a.forceSendPath(path);
    std::vector<Bytes> data;
    std::vector<Datagram> dg;
    // Each datagram is filled with its own index, so a swapped or merged one shows in its bytes as
    // well as in its length.
    for (std::size_t i = 0; i < sizes.size(); ++i) data.emplace_back(sizes[i], static_cast<uint8_t>(i));
    for (auto& d : data) dg.push_back(Datagram{d.data(), d.size()});
    auto to = *SockAddr::parse("127.0.0.1", b.localPort());
    EXPECT_EQ(a.sendBatch(to, dg.data(), dg.size()), dg.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes buf(2048, 0xee);
      SockAddr from;
      int n = b.receive(buf.data(), buf.size(), from, 1000);
      // The 7-byte datagram was sent before reading began, so if the empty one had got lost on the
      // way this read would return 7 instead of 0.
      if (sizes[i] == 0) {
        EXPECT_EQ(n, 0) << i;  // an empty datagram reads as nothing
        continue;
      }
      ASSERT_EQ(n, static_cast<int>(sizes[i])) << i;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), data[i]) << i;
      EXPECT_EQ(from.port(), a.localPort());
    }
    std::vector<std::string> expected;
    SendPath now = a.sendPath();
    // The enum runs from Gso to Sendto, so a fall-back can only raise the value.
    EXPECT_GE(static_cast<int>(now), static_cast<int>(path));
    // A start at Gso that ends at Sendto has passed both steps and expects both lines, in this
    // order; a start at Mmsg can only give the second.
    if (path == SendPath::Gso && now != SendPath::Gso)
      expected.push_back("info: UDP_SEGMENT refused, falling back to sendmmsg");
    if (path != SendPath::Sendto && now == SendPath::Sendto)
      expected.push_back("info: sendmmsg refused, falling back to sendto");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(a.droppedDatagrams(), 0u);
  }
}
