// RTP packetizers (H.264 RFC 6184, AV1 AOM payload format, Opus RFC 7587),
// the RTP header with the MID extension (RFC 8285 one-byte form), and RTCP:
// sender reports with SDES CNAME, parsing of incoming compound RTCP, and a
// NACK responder that answers from a ring of recently sent packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxrtc {

// Room of one packet slot: RTP packet plus the SRTP tag.
constexpr size_t kPacketSlot = 1536;

struct RtpPacketizationConfig {
  RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

  uint32_t ssrc;
  std::string cname;
  uint8_t payloadType;
  uint32_t clockRate;
  uint16_t sequenceNumber;  // next one to use; random start
  uint32_t startTimestamp;  // random
  uint32_t timestamp;       // of the next frame; set by the sender per frame
  // RFC 8285 one-byte MID extension; 0 = not sent.
  int midExtensionId = 0;
  std::string mid;
};

// The bytes of one frame, shared by every track that sends it (and kept by
// the NACK responders while packets of it may be asked for again).
using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

// Packets of one frame in fixed slots, reused from frame to frame. A packet
// is the bytes in its slot, optionally followed by an external part: a
// slice of the batch's frame that was not copied (the payload of a H.264
// packet; the slot then holds the RTP header and the FU-A bytes).
class PacketBatch {
 public:
  uint8_t* add();  // a new empty slot of kPacketSlot bytes
  void setSize(size_t i, size_t n) { sizes_[i] = n; }
  void setExternal(size_t i, const uint8_t* p, size_t n) { ext_[i] = External{p, n}; }
  // The whole packet's length: slot bytes and external part.
  size_t size(size_t i) const { return sizes_[i] + ext_[i].size; }
  size_t slotSize(size_t i) const { return sizes_[i]; }
  const uint8_t* external(size_t i) const { return ext_[i].data; }
  size_t externalSize(size_t i) const { return ext_[i].size; }
  uint8_t* data(size_t i) { return storage_.data() + i * kPacketSlot; }
  const uint8_t* data(size_t i) const { return storage_.data() + i * kPacketSlot; }
  // Writes the whole plain packet (size(i) bytes) to dst.
  void copyPacket(size_t i, uint8_t* dst) const;
  size_t count() const { return count_; }
  void clear() {
    count_ = 0;
    frame_.reset();
  }
  // The frame the packets' external parts point into; set before
  // packetizing to let the packetizer refer to it instead of copying.
  void setFrame(SharedFrame frame) { frame_ = std::move(frame); }
  const SharedFrame& frame() const { return frame_; }

 private:
  struct External {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  std::vector<uint8_t> storage_;
  std::vector<size_t> sizes_;
  std::vector<External> ext_;
  size_t count_ = 0;
  SharedFrame frame_;
};

// What a handler may do towards the network; implemented by the track.
class MediaContext {
 public:
  virtual ~MediaContext() = default;
  // Sends plain RTCP (the context protects it).
  virtual void sendRtcp(const uint8_t* data, size_t size) = 0;
  // Re-sends an RTP packet that was sent before (plain; protected again).
  // False when it was not sent (the session's retransmission budget is
  // spent, or nothing can be sent yet).
  virtual bool resendRtp(const uint8_t* data, size_t size) = 0;
};

struct RtcpFeedback {
  enum class Type { Nack, Pli, Fir, ReceiverReport, Bye };
  // One report block of a SR or RR: what the sender of the report heard of
  // `ssrc`. lastSr is the middle 32 bits of the NTP time of the last sender
  // report about it (0: none yet), delaySinceLastSr the time from then to
  // this report, both in 1/65536 s.
  struct ReportBlock {
    uint32_t ssrc = 0;
    uint32_t lastSr = 0;
    uint32_t delaySinceLastSr = 0;
  };
  Type type;
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<uint16_t> lostSequences;  // NACK only
  std::vector<ReportBlock> reports;     // SR and RR (ReceiverReport) only
};

// One element of the handler chain of a track: the packetizer first, then
// for instance a sender reporter and a NACK responder.
class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  // Sees the RTP packets of one frame (plain) before they are protected.
  virtual void outgoing(PacketBatch& packets, MediaContext& ctx) {}
  // Sees each incoming RTCP item.
  virtual void incoming(const RtcpFeedback& fb, MediaContext& ctx) {}

  // Appends a handler at the end of the chain that starts here.
  void addToChain(std::shared_ptr<MediaHandler> h);
  const std::shared_ptr<MediaHandler>& next() const { return next_; }

 private:
  std::shared_ptr<MediaHandler> next_;
};

class RtpPacketizer : public MediaHandler {
 public:
  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg) : cfg_(std::move(cfg)) {}
  // Turns one frame into RTP packets with the config's timestamp, its SSRC
  // and the next sequence numbers (appended to `out`).
  virtual void packetize(const uint8_t* data, size_t size, PacketBatch& out) = 0;
  const std::shared_ptr<RtpPacketizationConfig>& config() const { return cfg_; }

 protected:
  // Writes the RTP header into the slot; returns its length.
  size_t writeHeader(uint8_t* p, bool marker);
  std::shared_ptr<RtpPacketizationConfig> cfg_;
};

// H.264 in Annex-B form (3- or 4-byte start codes). NAL units that fit go
// as single NAL unit packets, larger ones as FU-A fragments; the marker bit
// is set on the last packet of the access unit.
class H264RtpPacketizer : public RtpPacketizer {
 public:
  H264RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg, size_t maxFragmentSize = 1220);
  void packetize(const uint8_t* data, size_t size, PacketBatch& out) override;

 private:
  size_t maxFragmentSize_;
};

// AV1 temporal units in low-overhead bitstream format. Temporal delimiter
// and tile list OBUs are dropped, size fields removed, and the OBUs carried
// as length-prefixed elements (W = 0) with Z/Y fragmentation and the N bit
// on the first packet of a temporal unit that starts a coded video sequence.
class AV1RtpPacketizer : public RtpPacketizer {
 public:
  AV1RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg, size_t maxFragmentSize = 1220);
  void packetize(const uint8_t* data, size_t size, PacketBatch& out) override;

 private:
  size_t maxFragmentSize_;
};

// Opus: one frame per packet.
class OpusRtpPacketizer : public RtpPacketizer {
 public:
  explicit OpusRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg) : RtpPacketizer(std::move(cfg)) {}
  void packetize(const uint8_t* data, size_t size, PacketBatch& out) override;
};

// Sends a sender report with SDES CNAME about once a second (and with the
// first frame).
class RtcpSrReporter : public MediaHandler {
 public:
  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> cfg, std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  void outgoing(PacketBatch& packets, MediaContext& ctx) override;
  uint32_t packetCount() const { return packets_; }
  uint32_t octetCount() const { return octets_; }

 private:
  std::shared_ptr<RtpPacketizationConfig> cfg_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point lastReport_{};
  bool reported_ = false;
  uint32_t packets_ = 0, octets_ = 0;
};

// Keeps the last `maxPackets` plain packets of each SSRC and answers
// generic NACKs by sending them again. Packets whose payload lies in a
// shared frame are kept as their slot bytes and a reference into the frame
// (the responder holds the frames that such packets point into), so the
// payload is never copied; other packets are copied whole.
//
// A packet is sent again at most once per round trip, however often NACKs
// name it: the round trip is the one the receiver's reports about the SSRC
// give (from our sender reports), at least kMinResendInterval and at most
// kMaxResendInterval. A packet the context refuses (budget spent) is not
// counted as sent, and the rest of that NACK is not answered.
class RtcpNackResponder : public MediaHandler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinResendInterval{20};
  static constexpr std::chrono::milliseconds kMaxResendInterval{1000};

  explicit RtcpNackResponder(size_t maxPackets = 512);
  void outgoing(PacketBatch& packets, MediaContext& ctx) override;
  void incoming(const RtcpFeedback& fb, MediaContext& ctx) override { incoming(fb, ctx, Clock::now()); }
  // The same at a given time (NACKs); report blocks are timed by ntpNow().
  void incoming(const RtcpFeedback& fb, MediaContext& ctx, Clock::time_point now);
  uint64_t retransmitted() const { return retransmitted_; }
  // Frames held for packets that may be sent again.
  size_t heldFrames() const { return frames_.size(); }
  // The time within which a packet is not sent again.
  Clock::duration resendInterval() const;

 private:
  static constexpr size_t kHeadRoom = 40;  // slot bytes kept of a packet with an external part
  static constexpr uint64_t kNoFrame = ~uint64_t(0);
  // One ring entry fills one cache line; it is written with stores that
  // bypass the cache (it is read back only for a lost packet).
  struct alignas(64) Entry {
    const uint8_t* ext;  // external part, in the held frame frameId
    uint64_t frameId;    // kNoFrame: the whole packet is in the ring's storage
    uint16_t seq;
    uint16_t size;     // slot bytes (whole packet when frameId is kNoFrame); 0 = empty
    uint16_t extSize;
    uint16_t unused;
    uint8_t head[kHeadRoom];
  };
  // When the packet of a ring position was last sent again (apart from the
  // entries: written only on NACKs, never on the send path).
  struct Resent {
    Clock::time_point at;
    uint16_t seq = 0;
    bool used = false;
  };
  struct Ring {
    uint32_t ssrc = 0;
    uint64_t stored = 0;           // packets stored so far
    std::vector<Entry> entries;
    std::vector<uint8_t> storage;  // whole packets, kPacketSlot each; made at the first one
    std::vector<Resent> resent;    // made at the first NACK
  };
  struct HeldFrame {
    uint64_t id;
    SharedFrame frame;
    size_t ring;   // ring of its packets
    uint64_t end;  // the ring's `stored` after its last packet
  };
  Ring* ringFor(uint32_t ssrc, bool create);
  void answerNack(const RtcpFeedback& fb, MediaContext& ctx, Clock::time_point now);
  void takeRoundTrip(const RtcpFeedback& fb);
  size_t maxPackets_;
  std::vector<Ring> rings_;
  std::deque<HeldFrame> frames_;  // consecutive ids, oldest first
  uint64_t nextFrameId_ = 0;
  std::vector<uint8_t> scratch_;
  uint64_t retransmitted_ = 0;
  Clock::duration roundTrip_{0};  // 0: not measured
};

// The retransmission budget of a session: in any window (1 s, kept in
// slots of a tenth) the bytes sent again stay within the media bytes sent
// in it, so NACKs can at most double what a viewer receives. The media
// count is a running total kept by the send path; the budget learns it at
// each take() and spreads what was sent since the last one evenly over the
// time between.
class RetransmissionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RetransmissionBudget(Clock::time_point start, Clock::duration window = std::chrono::seconds(1));
  // True (and counted) when `bytes` more may be sent again now;
  // `mediaTotal` is the media bytes sent since `start`.
  bool take(size_t bytes, uint64_t mediaTotal, Clock::time_point now);

 private:
  static constexpr int kSlots = 10;
  void advance(uint64_t mediaTotal, Clock::time_point now);
  int64_t slotOf(Clock::time_point t) const { return t.time_since_epoch() / slot_; }
  Clock::duration slot_;
  Clock::time_point last_;
  uint64_t lastMedia_ = 0;
  uint64_t media_[kSlots] = {};
  uint64_t resent_[kSlots] = {};
};

// Builds SR (no report blocks) + SDES CNAME into `out`; returns its size.
size_t buildSenderReport(uint8_t* out, size_t cap, uint32_t ssrc, const std::string& cname, uint64_t ntp,
                         uint32_t rtpTimestamp, uint32_t packetCount, uint32_t octetCount);

// Parses a compound RTCP packet (after SRTCP unprotect). Returns false when
// it is malformed; items read before the fault are kept.
bool parseRtcp(const uint8_t* data, size_t size, std::vector<RtcpFeedback>& out);

// Start codes: the NAL units of an Annex-B buffer (without start codes).
struct NalView {
  const uint8_t* data;
  size_t size;
};
std::vector<NalView> splitAnnexB(const uint8_t* data, size_t size);

// NTP time of the wall clock (seconds << 32 | fraction).
uint64_t ntpNow();

}  // namespace vxrtc
