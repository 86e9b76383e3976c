// The ingest's UDP socket on 127.0.0.1 and its receive thread, which feeds
// every datagram to the demultiplexer.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/socket.h"
#include "relay/tsdemux.h"

namespace vxrelay {

class UdpIngest {
 public:
  static constexpr int kReceiveBufferBytes = 26214400;  // 25 MiB for keyframe bursts
  static constexpr std::size_t kDatagramBytes = 65536;

  UdpIngest() = default;
  ~UdpIngest();
  UdpIngest(const UdpIngest&) = delete;
  UdpIngest& operator=(const UdpIngest&) = delete;

  // True when the socket is bound and the receive thread runs.
  bool start(uint16_t port, TsDemux* demux);
  // Stops the receive thread and closes the socket.
  void stop();

  uint64_t datagrams() const { return dgram_.load(std::memory_order_relaxed); }

 private:
  void receiveLoop();

  std::atomic<uint64_t> dgram_{0};
  vxnet::Socket socket_ = vxnet::kInvalidSocket;
  TsDemux* demux_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running{false};
};

}  // namespace vxrelay
