// What only POSIX sockets do.
#include "net/socket.h"

#include <gtest/gtest.h>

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
