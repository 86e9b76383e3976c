// One outgoing media track of a peer connection: the handler chain that
// packetizes a frame and answers the viewer's feedback, and the frame's way
// to the session's send path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/webrtc/rtp.h"
#include "relay/webrtc/sdp.h"

namespace vxrtc {

class PeerConnection;

class Track {
 public:
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string mid() const;
  Description::Media description() const;
  // Replaces the description (for instance to add our SSRC); the answer
  // written afterwards follows it.
  void setDescription(Description::Media media);

  // The handler chain; its first element must be an RtpPacketizer.
  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler() const;

  // Open: the peer connection is connected and the track has a handler.
  bool isOpen() const;
  bool isClosed() const;

  // Sends one frame (access unit, temporal unit, Opus frame) through the
  // chain: packetized, protected and sent as one batch to the selected
  // address. Returns false when the track is not open or nothing was sent.
  // Thread-safe.
  bool send(const uint8_t* data, size_t size);
  // The same for a frame shared with other tracks: its payload bytes are
  // encrypted straight from the frame (H.264), and retransmissions refer to
  // it instead of a copy.
  bool send(const SharedFrame& frame);

  // Incoming data for the track (RTCP items that name its SSRC are
  // handled by the chain; nothing else arrives). The callback is optional.
  void onMessage(std::function<void(const uint8_t*, size_t)> cb);
  // Called on the transport thread for each PLI or FIR aimed at the track.
  void onKeyframeRequest(std::function<void()> cb);

  struct Stats {
    uint64_t framesSent = 0, packetsSent = 0, bytesSent = 0, packetsDropped = 0;
    uint64_t nacksReceived = 0, retransmitted = 0, pliReceived = 0, firReceived = 0;
  };
  Stats stats() const;

 private:
  friend class PeerConnection;
  class Context;
  Track(std::weak_ptr<PeerConnection> pc, Description::Media media);
  void handleFeedback(const RtcpFeedback& fb);
  void deliverMessage(const uint8_t* data, size_t size);
  bool sendUnit(const uint8_t* data, size_t size, const SharedFrame* frame);
  uint32_t ssrc() const;

  std::weak_ptr<PeerConnection> pc_;
  mutable std::mutex mutex_;  // description, handler, stats
  Description::Media media_;
  std::shared_ptr<MediaHandler> handler_;
  std::shared_ptr<RtpPacketizer> packetizer_;  // handler_ when it is one
  bool isVideo_ = false;
  Stats stats_;
  std::atomic<bool> closed_{false};
  std::function<void()> keyframeCallback_;
  std::function<void(const uint8_t*, size_t)> messageCallback_;
  uint64_t dropState_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace vxrtc
