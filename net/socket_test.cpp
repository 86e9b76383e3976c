#include "net/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/test_sockets.h"

using namespace vxnet;
using vxnet::test::elapsedMs;
using vxnet::test::Held;
using namespace std::chrono_literals;

namespace {

uint16_t portOf(Socket s) {
  auto a = localAddress(s);
  return a ? a->port() : 0;
}

bool ipv6Loopback() {
  Held probe(udpBind(SockAddr::loopbackV6(0)));
  return probe.s != kInvalidSocket;
}

std::string receiveText(Socket s, std::size_t size, int timeoutMs = 3000) {
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    long n = receiveSome(s, buf, sizeof buf, timeoutMs);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(TcpListener, FamiliesThatReachIt) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  struct Case {
    const char* name;
    SockAddr local;
    bool overV4, overV6;
  } cases[] = {
      {"127.0.0.1", SockAddr::loopbackV4(0), true, false},
      {"0.0.0.0", SockAddr::anyV4(0), true, false},
      {"::1", SockAddr::loopbackV6(0), false, true},
      {"[::] dual-stack", SockAddr::anyV6(0), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    Held listener(tcpListen(c.local, 8, &error));
    ASSERT_NE(listener.s, kInvalidSocket) << error;
    uint16_t port = portOf(listener.s);
    ASSERT_NE(port, 0);
    struct Client {
      SockAddr to;
      bool reaches;
      const char* peerText;
    } clients[] = {{SockAddr::loopbackV4(port), c.overV4, "127.0.0.1"},
                   {SockAddr::loopbackV6(port), c.overV6, "::1"}};
    for (const Client& k : clients) {
      SCOPED_TRACE(k.to.toString());
      Held client(tcpConnect(k.to, 2000, &error));
      ASSERT_EQ(client.s != kInvalidSocket, k.reaches) << error;
      if (!k.reaches) {
        EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
        continue;
      }
      SockAddr peer;
      Held served(acceptConnection(listener.s, &peer));
      ASSERT_NE(served.s, kInvalidSocket);
      // The peer in its text form: an IPv4 client of the dual-stack
      // listener is a dotted quad, not "::ffff:127.0.0.1".
      EXPECT_EQ(peer.ip(), k.peerText);
      EXPECT_EQ(peer.port(), portOf(client.s));
      ASSERT_TRUE(sendAll(client.s, "ping", 4, 1000));
      EXPECT_EQ(receiveText(served.s, 4), "ping");
      ASSERT_TRUE(sendAll(served.s, "pong", 4, 1000));
      EXPECT_EQ(receiveText(client.s, 4), "pong");
    }
  }
}

TEST(Bind, HeldPortIsRefused) {
  std::string error;
  Held tcp(tcpListen(SockAddr::loopbackV4(0), 8, &error));
  ASSERT_NE(tcp.s, kInvalidSocket) << error;
  uint16_t port = portOf(tcp.s);
  for (const SockAddr& again : {SockAddr::loopbackV4(port), SockAddr::anyV4(port), SockAddr::anyV6(port)}) {
    SCOPED_TRACE(again.toString());
    error.clear();
    Held second(tcpListen(again, 8, &error));
    EXPECT_EQ(second.s, kInvalidSocket);
    EXPECT_EQ(error.rfind("bind: ", 0), 0u) << error;
  }

  Held udp(udpBind(SockAddr::anyV6(0), &error));
  ASSERT_NE(udp.s, kInvalidSocket) << error;
  uint16_t udpPort = portOf(udp.s);
  for (const SockAddr& again : {SockAddr::loopbackV4(udpPort), SockAddr::anyV6(udpPort)}) {
    SCOPED_TRACE(again.toString());
    error.clear();
    Held second(udpBind(again, &error));
    EXPECT_EQ(second.s, kInvalidSocket);
    EXPECT_EQ(error.rfind("bind: ", 0), 0u) << error;
  }

  // Once the holder is gone the port is free again.
  closeSocket(tcp.s);
  tcp.s = kInvalidSocket;
  Held reopened(tcpListen(SockAddr::loopbackV4(port), 8, &error));
  EXPECT_NE(reopened.s, kInvalidSocket) << error;
}

TEST(Connect, NothingListening) {
  Held probe(tcpListen(SockAddr::loopbackV4(0), 1));
  uint16_t port = portOf(probe.s);
  closeSocket(probe.s);
  probe.s = kInvalidSocket;
  std::string error;
  Held client(tcpConnect(SockAddr::loopbackV4(port), 2000, &error));
  EXPECT_EQ(client.s, kInvalidSocket);
  EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
}

TEST(Connect, LocalAddressOfTheRoute) {
  auto v4 = localAddressToward(SockAddr::loopbackV4(53));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->ip(), "127.0.0.1");
  auto v6 = localAddressToward(SockAddr::loopbackV6(53));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->ip(), "::1");
}

TEST(StopListener, WakesBlockedThreads) {
  struct Case {
    const char* name;
    Socket (*make)();
    bool (*block)(Socket);  // true when the blocked call ended as stopped
  } cases[] = {
      {"accept", [] { return tcpListen(SockAddr::loopbackV4(0), 4); },
       [](Socket s) { return acceptConnection(s) == kInvalidSocket; }},
      {"UDP receive", [] { return udpBind(SockAddr::loopbackV4(0)); },
       [](Socket s) {
         char buf[64];
         SockAddr from;
         long n;
         // Empty results before the stop would be spurious wakes: none are
         // expected, but they must not end the wait.
         while ((n = receiveFrom(s, buf, sizeof buf, from, -1)) == 0) {
         }
         return n < 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = c.make();
    ASSERT_NE(s, kInvalidSocket);
    std::atomic<bool> ended{false}, stopped{false};
    std::thread t([&] {
      stopped = c.block(s);
      ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load());
    auto start = std::chrono::steady_clock::now();
    stopListener(s, [&] { t.join(); });
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(stopped.load());
  }
}

TEST(Poll, WakesOnReadableSockets) {
  Held a(udpBind(SockAddr::loopbackV4(0))), b(udpBind(SockAddr::loopbackV4(0))), c(udpBind(SockAddr::loopbackV4(0)));
  Held listener(tcpListen(SockAddr::loopbackV4(0), 4));
  ASSERT_NE(listener.s, kInvalidSocket);
  std::vector<PollItem> items = {{a.s, kPollIn}, {b.s, kPollIn}, {c.s, kPollIn}, {listener.s, kPollIn}};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pollSockets(items.data(), items.size(), 150), 0);
  EXPECT_GE(elapsedMs(start), 100);

  // A datagram arrives for b while another thread waits without limit.
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    sendTo(a.s, SockAddr::loopbackV4(portOf(b.s)), "x", 1);
  });
  EXPECT_EQ(pollSockets(items.data(), items.size(), -1), 1);
  sender.join();
  EXPECT_EQ(items[0].revents, 0u);
  EXPECT_EQ(items[1].revents, unsigned{kPollIn});
  EXPECT_EQ(items[2].revents, 0u);
  EXPECT_EQ(items[3].revents, 0u);

  // A pending connection makes the listener readable; a connected socket
  // is writable.
  Held client(tcpConnect(SockAddr::loopbackV4(portOf(listener.s)), 2000));
  ASSERT_NE(client.s, kInvalidSocket);
  items.push_back({client.s, kPollOut});
  EXPECT_EQ(pollSockets(items.data(), items.size(), 2000), 3);
  EXPECT_EQ(items[1].revents, unsigned{kPollIn});
  EXPECT_EQ(items[3].revents, unsigned{kPollIn});
  EXPECT_TRUE(items[4].revents & kPollOut);
  EXPECT_EQ(pollSockets(nullptr, 0, 10), 0);
}

TEST(Connection, LargeTransferTimeOutAndPeerClose) {
  Held listener(tcpListen(SockAddr::loopbackV4(0), 4));
  Held client(tcpConnect(SockAddr::loopbackV4(portOf(listener.s)), 2000));
  Held served(acceptConnection(listener.s));
  ASSERT_NE(served.s, kInvalidSocket);

  // More than any socket buffer holds, from a non-blocking and from a
  // blocking socket, while the reader takes its time.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  for (bool nonBlocking : {true, false}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    ASSERT_TRUE(setNonBlocking(client.s, nonBlocking));
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);
      got = receiveText(served.s, big.size());
    });
    EXPECT_TRUE(sendAll(client.s, big.data(), big.size(), 10000));
    reader.join();
    EXPECT_TRUE(got == big) << got.size();
  }

  // Nothing to read: 0 once the time is up, not earlier.
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiveSome(served.s, buf, sizeof buf, 200), 0);
  EXPECT_GE(elapsedMs(start), 150);

  // A send that finds no reader gives up after its time.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sendAll(client.s, big.data(), big.size(), 300));
  EXPECT_LT(elapsedMs(start), 3000);
  Held other(tcpConnect(SockAddr::loopbackV4(portOf(listener.s)), 2000));
  Held otherServed(acceptConnection(listener.s));

  // The end of the stream reads as 0 at once, and a send to a closed peer
  // fails without a signal ending the process.
  shutdownSend(other.s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiveSome(otherServed.s, buf, sizeof buf, 2000), 0);
  EXPECT_LT(elapsedMs(start), 1000);
  closeSocket(other.s);
  other.s = kInvalidSocket;
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !sendAll(otherServed.s, buf, sizeof buf, 200);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
}

TEST(Connection, NonBlockingCallsNeverWait) {
  Held listener(tcpListen(SockAddr::loopbackV4(0), 4));
  ASSERT_TRUE(setNonBlocking(listener.s, true));
  bool outOfHandles = true;
  EXPECT_EQ(acceptPending(listener.s, &outOfHandles), kInvalidSocket);
  EXPECT_FALSE(outOfHandles);

  Held client(tcpConnect(SockAddr::loopbackV4(portOf(listener.s)), 2000));
  ASSERT_NE(client.s, kInvalidSocket);
  PollItem pending{listener.s, kPollIn};
  ASSERT_EQ(pollSockets(&pending, 1, 2000), 1);
  SockAddr peer;
  Held served(acceptPending(listener.s, &outOfHandles, &peer));
  ASSERT_NE(served.s, kInvalidSocket);
  EXPECT_FALSE(outOfHandles);
  EXPECT_EQ(peer.ip(), "127.0.0.1");
  EXPECT_EQ(peer.port(), localAddress(client.s)->port());

  // Nothing there yet, then what arrived.
  char buf[64];
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), kWouldBlock);
  ASSERT_TRUE(sendAll(client.s, "abc", 3, 1000));
  PollItem readable{served.s, kPollIn};
  ASSERT_EQ(pollSockets(&readable, 1, 2000), 1);
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), 3);
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), kWouldBlock);

  // A peer that reads nothing: the accepted socket is non-blocking, so
  // sends stop at a full buffer instead of waiting.
  std::string chunk(65536, 'z');
  std::size_t taken = 0;
  long n = 0;
  for (int i = 0; i < 4096 && (n = sendNow(served.s, chunk.data(), chunk.size())) > 0; ++i)
    taken += static_cast<std::size_t>(n);
  EXPECT_EQ(n, kWouldBlock);
  EXPECT_GT(taken, 0u);

  // The peer closes with those bytes unread, which resets the connection:
  // both calls fail, and the send raises no signal that ends the process.
  closeSocket(client.s);
  client.s = kInvalidSocket;
  ASSERT_EQ(pollSockets(&readable, 1, 2000), 1);
  long r = receiveNow(served.s, buf, sizeof buf);
  EXPECT_TRUE(r == kFailed || r == 0) << r;
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = sendNow(served.s, buf, sizeof buf) == kFailed;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
}

// With and without a time limit (a blocking socket waits in the receive
// itself then): the datagram and its source, an empty datagram that is no
// stop, a datagram cut to the buffer.
TEST(UdpReceive, DatagramsWithAndWithoutATimeLimit) {
  Held a(udpBind(SockAddr::loopbackV4(0))), b(udpBind(SockAddr::loopbackV4(0)));
  ASSERT_NE(a.s, kInvalidSocket);
  ASSERT_NE(b.s, kInvalidSocket);
  SockAddr toA = SockAddr::loopbackV4(portOf(a.s));
  for (int timeoutMs : {-1, 2000}) {
    SCOPED_TRACE(timeoutMs);
    char buf[16];
    SockAddr from;
    ASSERT_TRUE(sendTo(b.s, toA, "abc", 3));
    EXPECT_EQ(receiveFrom(a.s, buf, sizeof buf, from, timeoutMs), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(from, SockAddr::loopbackV4(portOf(b.s)));

    from = SockAddr{};
    ASSERT_TRUE(sendTo(b.s, toA, "", 0));
    EXPECT_EQ(receiveFrom(a.s, buf, sizeof buf, from, timeoutMs), 0);
    EXPECT_EQ(from, SockAddr::loopbackV4(portOf(b.s)));

    std::string big(100, 'q');
    ASSERT_TRUE(sendTo(b.s, toA, big.data(), big.size()));
    EXPECT_EQ(receiveFrom(a.s, buf, sizeof buf, from, timeoutMs), static_cast<long>(sizeof buf));

    // Sent while the receive waits.
    std::thread late([&] {
      std::this_thread::sleep_for(50ms);
      sendTo(b.s, toA, "z", 1);
    });
    EXPECT_EQ(receiveFrom(a.s, buf, sizeof buf, from, timeoutMs), 1);
    late.join();
  }
}
