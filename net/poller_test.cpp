#include "net/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "net/test_sockets.h"

using namespace vxnet;
using vxnet::test::elapsedMs;
using vxnet::test::Held;
using namespace std::chrono_literals;

namespace {

// The events of one wait.
std::vector<Poller::Event> waitOnce(Poller& p, int timeoutMs) {
  std::vector<Poller::Event> events;
  p.wait(events, timeoutMs);
  return events;
}

// A non-blocking listener on 127.0.0.1 and its port.
Socket listenNonBlocking(uint16_t* port) {
  Socket l = tcpListen(SockAddr::loopbackV4(0), 512);
  if (l == kInvalidSocket || !setNonBlocking(l, true)) return kInvalidSocket;
  *port = localAddress(l)->port();
  return l;
}

// Takes the connection that the poller reports on the listener.
Socket acceptReported(Poller& p, Socket listener) {
  for (int i = 0; i < 40; ++i) {
    bool outOfHandles = false;
    Socket s = acceptPending(listener, &outOfHandles);
    if (s != kInvalidSocket) return s;
    waitOnce(p, 50);
  }
  return kInvalidSocket;
}

}  // namespace

TEST(Poller, ReportsReadinessUnderTheGivenTag) {
  Poller p;
  ASSERT_TRUE(p.ok());
  uint16_t port = 0;
  Held listener(listenNonBlocking(&port));
  ASSERT_NE(listener.s, kInvalidSocket);
  ASSERT_TRUE(p.watch(listener.s, 7, true, false));

  // Nothing pending: the wait takes its time and reports nothing.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitOnce(p, 150).empty());
  EXPECT_GE(elapsedMs(start), 100);

  // A pending connection makes the listener readable.
  Held client(tcpConnect(SockAddr::loopbackV4(port), 2000));
  ASSERT_NE(client.s, kInvalidSocket);
  auto events = waitOnce(p, 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 7u);
  EXPECT_TRUE(events[0].readable);
  Held served(acceptReported(p, listener.s));
  ASSERT_NE(served.s, kInvalidSocket);

  // A connection is reported once data arrives, under its own tag; changed
  // to watch for room, under the new tag.
  ASSERT_TRUE(p.watch(served.s, 8, true, false));
  EXPECT_TRUE(waitOnce(p, 100).empty());
  ASSERT_TRUE(sendAll(client.s, "hi", 2, 1000));
  events = waitOnce(p, 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 8u);
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].writable);
  // Not taken yet: reported again.
  EXPECT_EQ(waitOnce(p, 2000).size(), 1u);
  char buf[16];
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), 2);
  ASSERT_TRUE(p.watch(served.s, 9, false, true));
  events = waitOnce(p, 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 9u);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);

  // A socket forgotten is not reported, whatever arrives.
  p.forget(served.s);
  p.forget(served.s);  // twice is harmless
  ASSERT_TRUE(sendAll(client.s, "more", 4, 1000));
  EXPECT_TRUE(waitOnce(p, 150).empty());

  // The peer's end reads as readable, and as 0 bytes.
  ASSERT_TRUE(p.watch(served.s, 10, true, false));
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), 4);
  shutdownSend(client.s);
  events = waitOnce(p, 2000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 10u);
  EXPECT_TRUE(events[0].readable);
  EXPECT_EQ(receiveNow(served.s, buf, sizeof buf), 0);
}

TEST(Poller, WakeEndsTheCurrentOrTheNextWait) {
  Poller p;
  ASSERT_TRUE(p.ok());
  // From another thread, during a wait without limit.
  auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    p.wake();
  });
  EXPECT_TRUE(waitOnce(p, -1).empty());
  waker.join();
  EXPECT_GE(elapsedMs(start), 80);
  EXPECT_LT(elapsedMs(start), 3000);

  // Before the wait, several times: the next wait returns at once, the one
  // after it waits again.
  p.wake();
  p.wake();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitOnce(p, 5000).empty());
  EXPECT_LT(elapsedMs(start), 1000);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitOnce(p, 150).empty());
  EXPECT_GE(elapsedMs(start), 100);
}

// More ready sockets than one round of the system call takes: each is
// reported in one of the waits.
TEST(Poller, ManyReadySocketsAreAllReported) {
  constexpr int kConnections = 300;
  Poller p;
  ASSERT_TRUE(p.ok());
  uint16_t port = 0;
  Held listener(listenNonBlocking(&port));
  ASSERT_NE(listener.s, kInvalidSocket);
  std::vector<std::unique_ptr<Held>> clients, served;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Held>(tcpConnect(SockAddr::loopbackV4(port), 2000)));
    ASSERT_NE(clients.back()->s, kInvalidSocket);
    served.push_back(std::make_unique<Held>(acceptReported(p, listener.s)));
    ASSERT_NE(served.back()->s, kInvalidSocket);
    ASSERT_TRUE(p.watch(served.back()->s, 1000 + static_cast<uint64_t>(i), true, false));
  }
  for (auto& c : clients) ASSERT_TRUE(sendAll(c->s, "x", 1, 1000));
  std::set<uint64_t> seen;
  for (int round = 0; round < 100 && seen.size() < kConnections; ++round) {
    for (const Poller::Event& e : waitOnce(p, 200)) {
      ASSERT_GE(e.tag, 1000u);
      ASSERT_LT(e.tag, 1000u + kConnections);
      EXPECT_TRUE(seen.insert(e.tag).second) << e.tag;
      Socket s = served[e.tag - 1000]->s;
      char c;
      EXPECT_EQ(receiveNow(s, &c, 1), 1);
      p.forget(s);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kConnections));
}
