/*
 * Turns numeric addresses into one IPv6-shaped form and moves datagrams through a single
 * non-blocking Linux UDP socket. open picks the address family, and that choice decides through
 * destFor how each destination is written for the kernel. sendBatch cuts its input into chunks and
 * hands each to the sender for the current path, stepping from GSO to sendmmsg to sendto when one
 * reports a refusal. The senders return how many datagrams went out and leave errno for sendBatch,
 * which does the counting and logging of drops. localHostAddresses stands apart and uses only the
 * address conversion.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "relay/webrtc/log.h"
#include "relay/webrtc/udp.h"

#ifndef UDP_SEGMENT
// The Linux option number, for C library headers that do not define the name.
#define UDP_SEGMENT 103
#endif

namespace vxrtc {

// Gives nullopt for other families and for a length too short for the family, so a truncated
// address is never read past its end.
std::optional<SockAddr> SockAddr::fromSockaddr(const sockaddr* sa, socklen_t len) {
  SockAddr a;
  a.sin6.sin6_family = AF_INET6;
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    memcpy(&a.sin6, sa, sizeof(sockaddr_in6));
    // The flow label is not part of an endpoint's identity. The scope id stays, because operator==
    // needs it for IPv6.
    a.sin6.sin6_flowinfo = 0;
    return a;
  }
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.sin6.sin6_port = in->sin_port;
    uint8_t* b = a.sin6.sin6_addr.s6_addr;
    b[10] = 0xff;
    b[11] = 0xff;
    memcpy(b + 12, &in->sin_addr, 4);
    return a;
  }
  return std::nullopt;
}

std::optional<SockAddr> SockAddr::parse(const std::string& ip, uint16_t port) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return fromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    return fromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  return std::nullopt;
}

bool SockAddr::isV4() const { return IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr); }

std::string SockAddr::ip() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (isV4())
    inet_ntop(AF_INET, sin6.sin6_addr.s6_addr + 12, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
  return buf;
}

std::string SockAddr::toString() const {
  if (isV4()) return ip() + ":" + std::to_string(port());
  return "[" + ip() + "]:" + std::to_string(port());
}

socklen_t SockAddr::toPlain(sockaddr_storage& out) const {
  memset(&out, 0, sizeof out);
  if (isV4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = sin6.sin6_port;
    memcpy(&in->sin_addr, sin6.sin6_addr.s6_addr + 12, 4);
    return sizeof(sockaddr_in);
  }
  memcpy(&out, &sin6, sizeof sin6);
  return sizeof(sockaddr_in6);
}

bool SockAddr::operator==(const SockAddr& o) const {
  return sin6.sin6_port == o.sin6.sin6_port &&
         memcmp(&sin6.sin6_addr, &o.sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
         (isV4() || sin6.sin6_scope_id == o.sin6.sin6_scope_id);
}

// Leaves out the scope id, which keeps the rule that equal addresses hash equally. Addresses that
// differ only in scope share a hash and are told apart by operator==.
size_t SockAddrHash::operator()(const SockAddr& a) const {
  uint64_t h = 1469598103934665603ull;
  const auto* p = a.sin6.sin6_addr.s6_addr;
  for (int i = 0; i < 16; ++i) h = (h ^ p[i]) * 1099511628211ull;
  h = (h ^ a.sin6.sin6_port) * 1099511628211ull;
  return static_cast<size_t>(h);
}

const char* sendPathName(SendPath p) {
  switch (p) {
    case SendPath::Gso: return "gso";
    case SendPath::Mmsg: return "sendmmsg";
    case SendPath::Sendto: return "sendto";
  }
  return "?";
}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(uint16_t port, const std::string& bindAddress, std::string* error) {
  close();
  auto fail = [&](const std::string& what) {
    // The text is built before the descriptor is closed, because close may overwrite errno.
    if (error) *error = what + ": " + strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (bindAddress.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    dualStack_ = true;
  } else {
    auto a = SockAddr::parse(bindAddress, port);
    if (!a) {
      // parse does not report through errno, so a value is set for the message that fail builds.
      errno = EINVAL;
      return fail("bind address " + bindAddress);
    }
    dualStack_ = !a->isV4();
    if (a->isV4()) {
      family = AF_INET;
      len = a->toPlain(ss);
    } else {
      memcpy(&ss, &a->sin6, sizeof a->sin6);
      len = sizeof(sockaddr_in6);
    }
  }
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  if (family == AF_INET6) {
    int off = 0;
    // Turned off explicitly, and before bind, since the system default may make IPv6 sockets
    // refuse IPv4-mapped traffic.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Asks for 8 MiB to send and 2 MiB to receive. The results are ignored because the socket also
  // works with the smaller sizes the kernel may grant.
  int sndbuf = 8 << 20, rcvbuf = 2 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With port 0 the kernel chooses the port at bind, so the real number has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  auto b = SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
  localPort_ = b ? b->port() : port;
  return true;
}

// Can be called repeatedly: fd_ is -1 after the first call. open relies on this to start afresh,
// and so does the destructor.
void UdpSocket::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

int UdpSocket::receive(uint8_t* buf, size_t cap, SockAddr& from, int timeoutMs) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return 0;
  // POLLERR alone goes on to recvfrom, which collects and clears the pending socket error.
  // Otherwise poll would keep returning at once.
  if (p.revents & (POLLERR | POLLNVAL)) {
    if (p.revents & POLLNVAL) return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_DONTWAIT keeps the timeout honest if the datagram poll announced can no longer be read. A
  // datagram longer than cap is cut to cap bytes.
  ssize_t n = ::recvfrom(fd_, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return (errno == EBADF) ? -1 : 0;
  auto a = SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) return 0;
  from = *a;
  return static_cast<int>(n);
}

namespace {

// Also the size of the senders' stack arrays, so no sender may be given a larger chunk.
constexpr size_t kMaxBatch = 256;
constexpr size_t kMaxGsoSegments = 64;
// Whichever limit is reached first ends a run: 1200-byte datagrams stop at 54 (64800 bytes),
// 1000-byte ones at 64 (64000 bytes).
constexpr size_t kMaxGsoBytes = 65000;

// An IPv6 socket takes the mapped form as it is, while an IPv4 socket needs a sockaddr_in.
socklen_t destFor(const SockAddr& to, bool dualStack, sockaddr_storage& ss) {
  if (dualStack) {
    memcpy(&ss, &to.sin6, sizeof to.sin6);
    return sizeof(sockaddr_in6);
  }
  return to.toPlain(ss);
}

}  // namespace

bool UdpSocket::sendOne(const SockAddr& to, const uint8_t* data, size_t size) {
  Datagram d{data, size};
  return sendBatch(to, &d, 1) == 1;
}

size_t UdpSocket::sendBatch(const SockAddr& to, const Datagram* d, size_t n) {
  if (fd_ < 0 || n == 0) return 0;
  if (!dualStack_ && !to.isV4()) return 0;
  size_t sent = 0;
  while (sent < n) {
    // For example, 600 datagrams go out as chunks of 256, 256 and 88.
    size_t chunk = std::min(n - sent, kMaxBatch);
    SendPath p = path_.load(std::memory_order_relaxed);
    bool refused = false;
    size_t k = 0;
    if (p == SendPath::Gso) {
      k = sendGso(to, d + sent, chunk, refused);
      if (refused) {
        path_ = SendPath::Mmsg;
        logf(LogLevel::Info, "UDP_SEGMENT refused, falling back to sendmmsg");
        // Retries the same chunk on the new path. Nothing is sent twice, because a sender reports
        // a refusal only when none of the chunk went out.
        continue;
      }
    } else if (p == SendPath::Mmsg) {
      k = sendMmsg(to, d + sent, chunk, refused);
      if (refused) {
        path_ = SendPath::Sendto;
        logf(LogLevel::Info, "sendmmsg refused, falling back to sendto");
        continue;
      }
    } else {
      k = sendEach(to, d + sent, chunk);
    }
    sent += k;
    if (k < chunk) break;  // socket buffer full or a hard error: drop the rest
  }
  if (sent < n) {
    // Saved before logging, which may change errno.
    int err = errno;
    dropped_ += n - sent;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // One line per dropped datagram: the caller counts them.
      for (size_t i = sent; i < n; ++i) logLine(LogLevel::Warning, "UDP send buffer is full, datagram dropped");
    } else {
      logf(LogLevel::Warning, "UDP send to %s failed: %s", to.toString().c_str(), strerror(err));
    }
  }
  return sent;
}

// Groups the chunk into runs and sends each as one message. Sizes 1200, 1200, 1200, 500, 1200 give
// a run of four, closed by the shorter 500, and a run of one.
size_t UdpSocket::sendGso(const SockAddr& to, const Datagram* d, size_t n, bool& refused) {
  sockaddr_storage ss;
  socklen_t slen = destFor(to, dualStack_, ss);
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  // The control buffers hold cmsghdr structures, hence the alignment.
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kMaxBatch> ctl;
  std::array<size_t, kMaxBatch> runLen;
  size_t runs = 0;
  for (size_t i = 0; i < n;) {
    size_t seg = d[i].size;
    size_t j = i, bytes = 0;
    while (j < n && j - i < kMaxGsoSegments && bytes + d[j].size <= kMaxGsoBytes) {
      // A larger datagram cannot be a segment of this run, so it starts the next one.
      if (d[j].size > seg) break;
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
    // iovs is indexed by datagram and not by run, so a run's entries lie next to each other.
    m.msg_hdr.msg_iov = &iovs[i];
    m.msg_hdr.msg_iovlen = j - i;
    // A run of one carries no control data and leaves as a plain datagram.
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
    // The kernel counts messages, so the run lengths are kept to turn its answer back into
    // datagrams.
    runLen[runs++] = j - i;
    i = j;
  }
  size_t done = 0, msgsDone = 0;
  while (msgsDone < runs) {
    int r = ::sendmmsg(fd_, &msgs[msgsDone], static_cast<unsigned>(runs - msgsDone), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      // These errors point to GSO only if the failing message asked for it; a plain message with
      // the same error is an ordinary failure.
      if ((errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) &&
          msgs[msgsDone].msg_hdr.msg_controllen != 0) {
        refused = done == 0;
        if (refused) return 0;
      }
      return done;
    }
    // sendmmsg may take only some of the messages. The loop then offers the rest, and the next
    // call reports the error that stopped it.
    for (int k = 0; k < r; ++k) done += runLen[msgsDone + k];
    msgsDone += r;
  }
  return done;
}

size_t UdpSocket::sendMmsg(const SockAddr& to, const Datagram* d, size_t n, bool& refused) {
  sockaddr_storage ss;
  socklen_t slen = destFor(to, dualStack_, ss);
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{const_cast<uint8_t*>(d[i].data), d[i].size};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &ss;
    msgs[i].msg_hdr.msg_namelen = slen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < n) {
    int r = ::sendmmsg(fd_, &msgs[done], static_cast<unsigned>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      // ENOSYS means the system call itself is absent. Other errors, such as a full buffer, keep
      // the current path.
      if (errno == ENOSYS && done == 0) refused = true;
      return done;
    }
    done += r;
  }
  return done;
}

// Stops at the first failure, so the result is also the index of the datagram that failed.
size_t UdpSocket::sendEach(const SockAddr& to, const Datagram* d, size_t n) {
  sockaddr_storage ss;
  socklen_t slen = destFor(to, dualStack_, ss);
  size_t done = 0;
  for (; done < n; ++done) {
    if (::sendto(fd_, d[done].data, d[done].size, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&ss), slen) < 0)
      break;
  }
  return done;
}

std::vector<std::string> localHostAddresses() {
  std::vector<std::string> out, loop;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    // getifaddrs gives no address length, so it is derived from the family.
    auto a = SockAddr::fromSockaddr(i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (!a) continue;
    const in6_addr& ad = a->sin6.sin6_addr;
    bool isLoop = (i->ifa_flags & IFF_LOOPBACK) || IN6_IS_ADDR_LOOPBACK(&ad) ||
                  (a->isV4() && ad.s6_addr[12] == 127);
    if (!a->isV4() && (IN6_IS_ADDR_LINKLOCAL(&ad) || IN6_IS_ADDR_MULTICAST(&ad))) continue;
    std::string ip = a->ip();
    auto& list = isLoop ? loop : out;
    // An address found on several interfaces is listed once, at its first position.
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
  }
  freeifaddrs(ifs);
  // IPv4 first, as browsers try them first too.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // Only IPv6 text contains a colon. The stable sort keeps the interface order within each
    // family.
    return (a.find(':') == std::string::npos) > (b.find(':') == std::string::npos);
  });
  return out.empty() ? loop : out;
}

}  // namespace vxrtc
