// What only POSIX sockets do.
#include "net/socket.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "net/test_descriptors_linux.h"

using namespace vxnet;

// A server that closed its connections first holds them in TIME_WAIT for a
// minute; a restarted server must still get its port.
TEST(TcpListener, RestartsWhileConnectionsWaitInTimeWait) {
  Socket listener = tcpListen(SockAddr::loopbackV4(0), 4);
  ASSERT_NE(listener, kInvalidSocket);
  uint16_t port = localAddress(listener)->port();
  for (int i = 0; i < 3; ++i) {
    Socket client = tcpConnect(SockAddr::loopbackV4(port), 2000);
    Socket served = acceptConnection(listener);
    ASSERT_NE(served, kInvalidSocket);
    closeSocket(served);  // the server ends first, as after "Connection: close"
    char c;
    EXPECT_EQ(receiveSome(client, &c, 1, 2000), 0);
    closeSocket(client);
  }
  closeSocket(listener);
  std::string error;
  Socket again = tcpListen(SockAddr::loopbackV4(port), 4, &error);
  EXPECT_NE(again, kInvalidSocket) << error;
  closeSocket(again);
}

// The soft limit goes up to the hard one; with no descriptor left, a pending
// connection is reported as such and stays queued until there is one again.
TEST(OpenFiles, LimitRaisedAndAcceptWithoutHandles) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max > 256) {
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(openFileLimit(), 256);
    int raised = raiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(static_cast<rlim_t>(raised), now.rlim_cur);
    EXPECT_EQ(openFileLimit(), raised);
    EXPECT_GT(raised, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }

  Socket listener = tcpListen(SockAddr::loopbackV4(0), 4);
  ASSERT_TRUE(setNonBlocking(listener, true));
  Socket client = tcpConnect(SockAddr::loopbackV4(localAddress(listener)->port()), 2000);
  ASSERT_NE(client, kInvalidSocket);
  PollItem pending{listener, kPollIn};
  ASSERT_EQ(pollSockets(&pending, 1, 2000), 1);
  bool outOfHandles = false;
  Socket none;
  {
    test::NoFreeDescriptors exhausted;
    ASSERT_TRUE(exhausted.ok());
    none = acceptPending(listener, &outOfHandles);
    exhausted.release();
    ASSERT_TRUE(exhausted.ok());
  }
  EXPECT_EQ(none, kInvalidSocket);
  EXPECT_TRUE(outOfHandles);
  Socket served = acceptPending(listener, &outOfHandles);
  EXPECT_NE(served, kInvalidSocket);
  EXPECT_FALSE(outOfHandles);
  closeSocket(served);
  closeSocket(client);
  closeSocket(listener);
}
