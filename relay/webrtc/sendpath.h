// The send side of one session once DTLS has given the keys: RTP packets
// of a frame protected and sent as one batch to the address the ICE agent
// selected (straight, or as ChannelData through a TURN server), RTCP
// protected on its own, retransmissions within their budget,
// and the viewer's SRTCP unprotected. Thread-safe (one lock, held for a
// frame's batch).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/udp.h"
#include "relay/webrtc/rtp.h"
#include "relay/webrtc/srtp.h"

namespace vxrtc {

class MediaSendPath {
 public:
  explicit MediaSendPath(vxnet::UdpSocket& socket) : socket_(socket) {}

  // Sets up SRTP (ours out, RTCP in both directions); false with a reason.
  bool start(SrtpProfile profile, const uint8_t* localKey, const uint8_t* localSalt, const uint8_t* remoteKey,
             const uint8_t* remoteSalt, std::string* error);
  // Where media and RTCP go from now on: straight to `to`, or with a
  // channel (non-zero) as ChannelData to the TURN server at `to`.
  void setDestination(const vxnet::SockAddr& to, uint16_t channel = 0);
  std::optional<SrtpProfile> profile() const;

  struct Sent {
    bool ok = false;  // something was sent (or dropped on purpose)
    uint64_t packets = 0, bytes = 0, dropped = 0;
  };
  // Protects the batch's packets in place and sends them. `dropFraction`
  // (test only) of them are dropped after protection, with `dropState` as
  // the random state; nothing goes out before start and a destination.
  Sent sendFrame(PacketBatch& batch, double dropFraction, uint64_t& dropState);
  void sendRtcp(const uint8_t* data, size_t size);
  // Resends a stored RTP packet (the same index gives the same ciphertext)
  // when the retransmission budget allows it.
  bool resendRtp(const uint8_t* data, size_t size);
  // The viewer's SRTCP; false when it does not authenticate.
  bool unprotectRtcp(uint8_t* data, size_t& len);

 private:
  // One datagram, with the ChannelData header written before it when the
  // destination is a TURN channel; the caller holds the lock.
  void sendOne(uint8_t* packet, size_t len);

  vxnet::UdpSocket& socket_;
  mutable std::mutex mutex_;
  SrtpSender srtpOut_;
  LibSrtpSession rtcpOut_, rtcpIn_;
  bool ready_ = false;
  std::optional<vxnet::SockAddr> sendTo_;
  uint16_t channel_ = 0;
  std::vector<vxnet::Datagram> dgrams_;
  uint8_t scratch_[kPacketSlot + 4];
  uint64_t mediaBytes_ = 0;  // protected RTP bytes sent (test drops included)
  RetransmissionBudget resendBudget_{RetransmissionBudget::Clock::now()};
};

}  // namespace vxrtc
