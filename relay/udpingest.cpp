#include "relay/udpingest.h"

#include <chrono>
#include <vector>

namespace vxrelay {

UdpIngest::~UdpIngest() { stop(); }

bool UdpIngest::start(uint16_t port, TsDemux* demux) {
  if (socket_ != vxnet::kInvalidSocket) return false;
  vxnet::Socket s = vxnet::udpBind(vxnet::SockAddr::loopbackV4(port));
  if (s == vxnet::kInvalidSocket) return false;
  // The system may grant less (or refuse): the ingest runs all the same.
  (void)vxnet::setReceiveBuffer(s, kReceiveBufferBytes);
  socket_ = s;
  demux_ = demux;
  running.store(true);
  try {
    thread_ = std::thread([this] { receiveLoop(); });
  } catch (...) {
    running.store(false);
    vxnet::closeSocket(socket_);
    socket_ = vxnet::kInvalidSocket;
    return false;
  }
  return true;
}

void UdpIngest::stop() {
  running.store(false);
  if (socket_ == vxnet::kInvalidSocket) return;
  vxnet::stopListener(socket_, [this] {
    if (thread_.joinable()) thread_.join();
  });
  socket_ = vxnet::kInvalidSocket;
}

void UdpIngest::receiveLoop() {
  std::vector<uint8_t> buffer(kDatagramBytes);
  vxnet::SockAddr from;
  while (running.load()) {
    long n = vxnet::receiveFrom(socket_, buffer.data(), buffer.size(), from, -1);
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
