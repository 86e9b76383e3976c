/*
 * Sends batches of UDP datagrams from one bound socket by the best method that the system accepts.
 * sendBatch cuts a batch into chunks, hands each to the platform call that path_ names, and moves
 * path_ to a simpler method when that call reports itself refused. What is left after a short send
 * is added to dropped_ and logged through the sink; nothing is queued or tried again. open has to
 * succeed first: on a closed socket receive returns -1 and sendBatch 0.
 */
#include "net/udp.h"

#include <algorithm>

namespace vxnet {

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
  // An earlier socket is given up before the new bind, so a failed open leaves the object closed.
  close();
  SockAddr local = SockAddr::anyV6(port);
  if (!bindAddress.empty()) {
    auto a = SockAddr::parse(bindAddress, port);
    if (!a) {
      if (error) *error = "bind address " + bindAddress + ": not an IP address";
      return false;
    }
    local = *a;
  }
  Socket s = udpBind(local, error);
  if (s == kInvalidSocket) return false;
  socket_ = s;
  dualStack_ = !local.isV4();
  auto bound = localAddress(s);
  // With port 0 the system picks the port, so it is read back from the bound socket.
  localPort_ = bound ? bound->port() : port;
  return true;
}

void UdpSocket::close() {
  if (socket_ != kInvalidSocket) {
    closeSocket(socket_);
    socket_ = kInvalidSocket;
  }
}

void UdpSocket::log(LogLevel level, const std::string& line) const {
  if (log_) log_(level, line);
}

int UdpSocket::receive(uint8_t* buf, std::size_t cap, SockAddr& from, int timeoutMs) {
  if (socket_ == kInvalidSocket) return -1;
  return static_cast<int>(receiveFrom(socket_, buf, cap, from, timeoutMs));
}

bool UdpSocket::sendOne(const SockAddr& to, const uint8_t* data, std::size_t size) {
  Datagram d{data, size};
  return sendBatch(to, &d, 1) == 1;
}

std::size_t UdpSocket::sendBatch(const SockAddr& to, const Datagram* d, std::size_t n) {
  if (socket_ == kInvalidSocket || n == 0) return 0;
  // An IPv4-only socket cannot reach an IPv6 address; such a batch ends here without a system
  // call, a log line or a change to dropped_.
  if (!dualStack_ && !to.isV4()) return 0;
  std::size_t sent = 0;
  while (sent < n) {
    // 600 datagrams go out as chunks of 256, 256 and 88.
    std::size_t chunk = std::min(n - sent, kMaxBatch);
    SendPath p = path_.load(std::memory_order_relaxed);
    bool refused = false;
    std::size_t k = 0;
    if (p == SendPath::Gso) {
      k = sendGso(to, d + sent, chunk, refused);
      if (refused) {
        path_ = SendPath::Mmsg;
        log(LogLevel::Info, "UDP_SEGMENT refused, falling back to sendmmsg");
        // sent has not moved, so the next round offers the same chunk to the simpler path.
        continue;
      }
    } else if (p == SendPath::Mmsg) {
      k = sendMmsg(to, d + sent, chunk, refused);
      if (refused) {
        path_ = SendPath::Sendto;
        log(LogLevel::Info, "sendmmsg refused, falling back to sendto");
        continue;
      }
    } else {
      k = sendEach(to, d + sent, chunk);
    }
    sent += k;
    if (k < chunk) break;  // socket buffer full or a hard error: drop the rest
  }
  if (sent < n) {
    // Both calls read the error left by the failed send, so they come before logging or anything
    // else that could overwrite it.
    bool full = lastSendBufferFull();
    std::string reason = lastErrorText();
    dropped_ += n - sent;
    if (full) {
      // One line per dropped datagram: the owner counts them.
      for (std::size_t i = sent; i < n; ++i) log(LogLevel::Warning, "UDP send buffer is full, datagram dropped");
    } else {
      log(LogLevel::Warning, "UDP send to " + to.toString() + " failed: " + reason);
    }
  }
  return sent;
}

}  // namespace vxnet
