// The shared UDP socket of all sessions and its receive thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/udp.h"

namespace vxrtc {

class PeerConnection;

// The shared UDP socket with its receive thread: tells each datagram's kind
// by its first byte (demux.h), hands STUN to the session of the local ufrag
// and DTLS and SRTCP to the session of the checked address, and runs the
// sessions' timers (DTLS retransmission, connect deadline, consent).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Options {
    uint16_t port = 8189;
    std::string bindAddress;
  };
  static std::shared_ptr<Transport> open(const Options& opts, std::string* error);
  // The process-wide transport for a port (kept once opened).
  static std::shared_ptr<Transport> shared(const Options& opts, std::string* error);
  ~Transport();

  uint16_t port() const;
  vxnet::UdpSocket& socket();
  // Stops the receive thread and closes the socket (also done by the
  // destructor).
  void stop();

  struct Counters {
    uint64_t stunIgnored = 0, dtlsDropped = 0, rtcpDropped = 0, sessions = 0;
  };
  Counters counters() const;

  // Fuzzing: handles one datagram as if it had come in on the socket from
  // `from`, on the calling thread (while the receive thread runs the timers).
  void injectDatagram(uint8_t* data, size_t size, const vxnet::SockAddr& from);

 private:
  friend class PeerConnection;
  struct Core;
  Transport() = default;
  static void loop(const std::shared_ptr<Core>& core);
  static void dispatch(Core& core, uint8_t* data, size_t size, const vxnet::SockAddr& from);
  static void tickAll(Core& core);
  void registerSession(const std::shared_ptr<PeerConnection>& pc);
  void unregisterSession(const PeerConnection* pc);
  void mapAddress(const vxnet::SockAddr& addr, const std::shared_ptr<PeerConnection>& pc);

  std::shared_ptr<Core> core_;
};

}  // namespace vxrtc
