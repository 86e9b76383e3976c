// The send path on Windows: one sendto per datagram (Winsock has neither
// UDP_SEGMENT nor sendmmsg; the two paths refuse at once).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/native_addr.h"
#include "net/udp.h"

namespace vxnet {

const SendPath UdpSocket::kFirstPath = SendPath::Sendto;

bool UdpSocket::lastSendBufferFull() {
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAENOBUFS;
}

std::size_t UdpSocket::sendGso(const SockAddr&, const Datagram*, std::size_t, bool& refused) {
  refused = true;
  return 0;
}

std::size_t UdpSocket::sendMmsg(const SockAddr&, const Datagram*, std::size_t, bool& refused) {
  refused = true;
  return 0;
}

std::size_t UdpSocket::sendEach(const SockAddr& to, const Datagram* d, std::size_t n) {
  sockaddr_storage ss;
  socklen_t slen = native::toNative(to, dualStack_, ss);
  SOCKET s = static_cast<SOCKET>(socket_);
  std::size_t done = 0;
  for (; done < n; ++done) {
    if (d[done].size > 65535 ||
        ::sendto(s, reinterpret_cast<const char*>(d[done].data), static_cast<int>(d[done].size), 0,
                 reinterpret_cast<sockaddr*>(&ss), slen) == SOCKET_ERROR)
      break;
  }
  return done;
}

}  // namespace vxnet
