#include "relay/udpingest.h"

#include <chrono>
#include <vector>

namespace vxrelay {

UdpIngest::~UdpIngest() { stop(); }

bool UdpIngest::start(uint16_t port, TsDemux* demux) {
  if (socket_ != net::kInvalidSocket || !net::initSockets()) return false;
  net::Socket s = net::udpBindLoopback(port, kReceiveBufferBytes);
  if (s == net::kInvalidSocket) return false;
  socket_ = s;
  demux_ = demux;
  running.store(true);
  try {
    thread_ = std::thread([this] { receiveLoop(); });
  } catch (...) {
    running.store(false);
    net::closeSocket(socket_);
    socket_ = net::kInvalidSocket;
    return false;
  }
  return true;
}

void UdpIngest::stop() {
  running.store(false);
  if (socket_ == net::kInvalidSocket) return;
  net::stopListener(socket_, [this] {
    if (thread_.joinable()) thread_.join();
  });
  socket_ = net::kInvalidSocket;
}

void UdpIngest::receiveLoop() {
  std::vector<uint8_t> buffer(kDatagramBytes);
  while (running.load()) {
    long n = net::receiveDatagram(socket_, buffer.data(), buffer.size());
    if (n > 0) {
      dgram_.fetch_add(1, std::memory_order_relaxed);
      try {
        demux_->feed(buffer.data(), static_cast<std::size_t>(n));
      } catch (...) {
        // Out of memory in a sink: the unit is lost, the ingest goes on.
      }
      continue;
    }
    if (!running.load()) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vxrelay
