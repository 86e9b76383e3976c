// The batched send paths on Linux: UDP_SEGMENT (GSO) messages in one
// sendmmsg, plain datagrams in one sendmmsg, one sendto each.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>

#include <array>

#include "net/native_addr.h"
#include "net/udp.h"

#ifndef UDP_SEGMENT
// Older system headers lack this constant. Whether the running kernel knows it shows at send time,
// when sendGso reports refused.
#define UDP_SEGMENT 103
#endif

namespace vxnet {

namespace {

// These two limits bound one GSO message, and whichever is reached first ends the run. At 1200
// bytes a datagram the byte limit does: 54 make 64800, a 55th would make 66000. At 1000 bytes the
// segment limit does, with 64 making 64000.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

}  // namespace

const SendPath UdpSocket::kFirstPath = SendPath::Gso;

// Reads errno as the failed send left it, so no other system call may come in between.
bool UdpSocket::lastSendBufferFull() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; }

// Groups neighbouring datagrams into runs that the kernel can cut apart again by one segment size,
// one message per run. Sizes 1200, 1200, 800, 50 give two messages: the first three together,
// since 800 may close a run, then 50 alone.
std::size_t UdpSocket::sendGso(const SockAddr& to, const Datagram* d, std::size_t n, bool& refused) {
  sockaddr_storage ss;
  socklen_t slen = native::toNative(to, dualStack_, ss);
  int fd = static_cast<int>(socket_);
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  // The messages point into these buffers until sendmmsg returns, so each run has its own. The
  // alignment is needed because cmsghdr fields are written straight into the bytes.
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kMaxBatch> ctl;
  std::array<std::size_t, kMaxBatch> runLen;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t seg = d[i].size;
    std::size_t j = i, bytes = 0;
    while (j < n && j - i < kMaxGsoSegments && bytes + d[j].size <= kMaxGsoBytes) {
      // An empty datagram is a run of its own: as a segment it would vanish.
      if (d[j].size > seg || (d[j].size == 0 && j > i)) break;
      bytes += d[j].size;
      iovs[j] = iovec{const_cast<uint8_t*>(d[j].data), d[j].size};
      bool shorter = d[j].size < seg;
      ++j;
      if (shorter) break;  // only the last segment of a run may be shorter
    }
    mmsghdr& m = msgs[runs];
    memset(&m, 0, sizeof m);
    m.msg_hdr.msg_name = &ss;
    m.msg_hdr.msg_namelen = slen;
    m.msg_hdr.msg_iov = &iovs[i];
    m.msg_hdr.msg_iovlen = j - i;
    // A run of one goes out as a plain message. Its control length stays 0, which the error check
    // below uses to tell it from a GSO message.
    if (j - i > 1) {
      m.msg_hdr.msg_control = ctl[runs].data();
      m.msg_hdr.msg_controllen = ctl[runs].size();
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segSize = static_cast<uint16_t>(seg);
      memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
    }
    runLen[runs++] = j - i;
    i = j;
  }
  std::size_t done = 0, msgsDone = 0;
  while (msgsDone < runs) {
    int r = ::sendmmsg(fd, &msgs[msgsDone], static_cast<unsigned>(runs - msgsDone), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if ((errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) &&
          msgs[msgsDone].msg_hdr.msg_controllen != 0) {
        // Refusal may be reported only while nothing has gone out: sendBatch then sends the whole
        // chunk again, and datagrams already sent would arrive twice.
        refused = done == 0;
        if (refused) return 0;
      }
      return done;
    }
    // sendmmsg counts messages but the caller counts datagrams. Two messages with runs of 3 and 1
    // add 4.
    for (int k = 0; k < r; ++k) done += runLen[msgsDone + k];
    msgsDone += r;
  }
  return done;
}

std::size_t UdpSocket::sendMmsg(const SockAddr& to, const Datagram* d, std::size_t n, bool& refused) {
  sockaddr_storage ss;
  socklen_t slen = native::toNative(to, dualStack_, ss);
  int fd = static_cast<int>(socket_);
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{const_cast<uint8_t*>(d[i].data), d[i].size};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &ss;
    msgs[i].msg_hdr.msg_namelen = slen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < n) {
    // The call may take fewer messages than offered, so the loop goes on from the first one left.
    // An error on that one then shows as a negative result.
    int r = ::sendmmsg(fd, &msgs[done], static_cast<unsigned>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      // ENOSYS means the kernel has no such call. Other errors concern this send and leave the
      // path in use.
      if (errno == ENOSYS && done == 0) refused = true;
      return done;
    }
    done += r;
  }
  return done;
}

std::size_t UdpSocket::sendEach(const SockAddr& to, const Datagram* d, std::size_t n) {
  sockaddr_storage ss;
  socklen_t slen = native::toNative(to, dualStack_, ss);
  int fd = static_cast<int>(socket_);
  std::size_t done = 0;
  // Stops at the first failure, which keeps its errno for sendBatch and makes done the number sent
  // before it.
  for (; done < n; ++done) {
    if (::sendto(fd, d[done].data, d[done].size, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), slen) < 0)
      break;
  }
  return done;
}

}  // namespace vxnet
