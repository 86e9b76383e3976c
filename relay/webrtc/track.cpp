#include "relay/webrtc/track.h"

#include "relay/webrtc/peer.h"
#include "relay/webrtc/sendpath.h"

namespace vxrtc {

// RTCP that handlers produce while a frame is on its way is held back until
// the frame's packets are out: a receiver that learns an SSRC from the RTP
// packets (through the MID) drops reports about SSRCs it does not know yet.
class Track::Context : public MediaContext {
 public:
  explicit Context(MediaSendPath& send, bool holdRtcp) : send_(send), hold_(holdRtcp) {}
  ~Context() override { flush(); }
  void sendRtcp(const uint8_t* data, size_t size) override {
    if (hold_)
      held_.emplace_back(data, data + size);
    else
      send_.sendRtcp(data, size);
  }
  bool resendRtp(const uint8_t* data, size_t size) override { return send_.resendRtp(data, size); }
  void flush() {
    for (auto& r : held_) send_.sendRtcp(r.data(), r.size());
    held_.clear();
  }

 private:
  MediaSendPath& send_;
  bool hold_;
  std::vector<std::vector<uint8_t>> held_;
};

Track::Track(std::weak_ptr<PeerConnection> pc, Description::Media media) : pc_(std::move(pc)), media_(std::move(media)) {}
Track::~Track() = default;

std::string Track::mid() const {
  std::lock_guard<std::mutex> l(mutex_);
  return media_.mid;
}

Description::Media Track::description() const {
  std::lock_guard<std::mutex> l(mutex_);
  return media_;
}

void Track::setDescription(Description::Media media) {
  std::lock_guard<std::mutex> l(mutex_);
  media.mid = media_.mid;  // the MID stays that of the offer
  media_ = std::move(media);
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard<std::mutex> l(mutex_);
  handler_ = std::move(handler);
  packetizer_ = std::dynamic_pointer_cast<RtpPacketizer>(handler_);
  isVideo_ = media_.type == "video";
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  std::lock_guard<std::mutex> l(mutex_);
  return handler_;
}

uint32_t Track::ssrc() const {
  std::lock_guard<std::mutex> l(mutex_);
  return packetizer_ ? packetizer_->config()->ssrc : 0;
}

bool Track::isClosed() const { return closed_; }

bool Track::isOpen() const {
  if (closed_) return false;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!handler_) return false;
  }
  auto pc = pc_.lock();
  return pc && pc->state() == PeerConnection::State::Connected;
}

void Track::onMessage(std::function<void(const uint8_t*, size_t)> cb) {
  std::lock_guard<std::mutex> l(mutex_);
  messageCallback_ = std::move(cb);
}

void Track::onKeyframeRequest(std::function<void()> cb) {
  std::lock_guard<std::mutex> l(mutex_);
  keyframeCallback_ = std::move(cb);
}

Track::Stats Track::stats() const {
  std::lock_guard<std::mutex> l(mutex_);
  Stats s = stats_;
  for (auto h = handler_; h; h = h->next())
    if (auto n = std::dynamic_pointer_cast<RtcpNackResponder>(h)) s.retransmitted = n->retransmitted();
  return s;
}

bool Track::send(const uint8_t* data, size_t size) { return sendUnit(data, size, nullptr); }

bool Track::send(const SharedFrame& frame) {
  return frame && sendUnit(frame->data(), frame->size(), &frame);
}

bool Track::sendUnit(const uint8_t* data, size_t size, const SharedFrame* frame) {
  if (closed_ || !data || size == 0) return false;
  auto pc = pc_.lock();
  if (!pc || pc->state() != PeerConnection::State::Connected) return false;
  std::lock_guard<std::mutex> l(mutex_);
  RtpPacketizer* packetizer = packetizer_.get();
  if (!packetizer) return false;
  // One batch per sending thread rather than per track: its packets are
  // dead once sent (the NACK responder keeps its own record), and a thread
  // that serves many viewers writes the same hot slots for each of them.
  thread_local PacketBatch batch;
  struct Release {
    PacketBatch& b;
    ~Release() { b.clear(); }
  } release{batch};
  batch.clear();
  if (frame) batch.setFrame(*frame);
  packetizer->packetize(data, size, batch);
  if (batch.count() == 0) return false;
  MediaSendPath& send = pc->sendPath();
  Context ctx(send, true);
  // Raw pointers: the chain is owned by handler_ under mutex_, and copying
  // shared pointers here cost two atomic operations per handler and frame.
  for (MediaHandler* h = packetizer->next().get(); h; h = h->next().get()) h->outgoing(batch, ctx);
  ++stats_.framesSent;
  auto sent = send.sendFrame(batch, isVideo_ ? pc->testDropVideoFraction() : 0.0, dropState_);
  stats_.packetsDropped += sent.dropped;
  stats_.packetsSent += sent.packets;
  stats_.bytesSent += sent.bytes;
  ctx.flush();
  return sent.ok;
}

void Track::handleFeedback(const RtcpFeedback& fb) {
  auto pc = pc_.lock();
  if (!pc) return;
  std::function<void()> keyframe;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (fb.type == RtcpFeedback::Type::Nack || fb.type == RtcpFeedback::Type::ReceiverReport) {
      if (fb.type == RtcpFeedback::Type::Nack) ++stats_.nacksReceived;
      Context ctx(pc->sendPath(), false);
      for (MediaHandler* h = handler_.get(); h; h = h->next().get()) h->incoming(fb, ctx);
    } else {
      if (fb.type == RtcpFeedback::Type::Pli) ++stats_.pliReceived;
      if (fb.type == RtcpFeedback::Type::Fir) ++stats_.firReceived;
      keyframe = keyframeCallback_;
    }
  }
  if (keyframe) {
    try {
      keyframe();
    } catch (...) {
    }
  }
}

void Track::deliverMessage(const uint8_t* data, size_t size) {
  std::function<void(const uint8_t*, size_t)> cb;
  {
    std::lock_guard<std::mutex> l(mutex_);
    cb = messageCallback_;
  }
  if (cb) {
    try {
      cb(data, size);
    } catch (...) {
    }
  }
}

}  // namespace vxrtc
