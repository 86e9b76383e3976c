// RTP packetizers (H.264 RFC 6184, AV1 AOM payload format, Opus RFC 7587),
// the RTP header with the MID extension (RFC 8285 one-byte form), and RTCP:
// sender reports with SDES CNAME, parsing of incoming compound RTCP, and a
// NACK responder that answers from a ring of recently sent packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Packets of one frame in fixed slots, reused from frame to frame.
class PacketBatch {
 public:
  uint8_t* add();  // a new empty slot of kPacketSlot bytes
  void setSize(size_t i, size_t n) { sizes_[i] = n; }
  size_t size(size_t i) const { return sizes_[i]; }
  uint8_t* data(size_t i) { return storage_.data() + i * kPacketSlot; }
  const uint8_t* data(size_t i) const { return storage_.data() + i * kPacketSlot; }
  size_t count() const { return count_; }
  void clear() { count_ = 0; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<size_t> sizes_;
  size_t count_ = 0;
};

// What a handler may do towards the network; implemented by the track.
class MediaContext {
 public:
  virtual ~MediaContext() = default;
  // Sends plain RTCP (the context protects it).
  virtual void sendRtcp(const uint8_t* data, size_t size) = 0;
  // Re-sends an RTP packet that was sent before (plain; protected again).
  virtual void resendRtp(const uint8_t* data, size_t size) = 0;
};

struct RtcpFeedback {
  enum class Type { Nack, Pli, Fir, ReceiverReport, Bye };
  Type type;
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<uint16_t> lostSequences;  // NACK only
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
// generic NACKs by sending them again.
class RtcpNackResponder : public MediaHandler {
 public:
  explicit RtcpNackResponder(size_t maxPackets = 512);
  void outgoing(PacketBatch& packets, MediaContext& ctx) override;
  void incoming(const RtcpFeedback& fb, MediaContext& ctx) override;
  uint64_t retransmitted() const { return retransmitted_; }

 private:
  struct Ring {
    uint32_t ssrc = 0;
    std::vector<uint8_t> storage;
    std::vector<uint16_t> seqs;
    std::vector<uint16_t> sizes;  // 0 = empty
  };
  Ring* ringFor(uint32_t ssrc, bool create);
  size_t maxPackets_;
  std::vector<Ring> rings_;
  uint64_t retransmitted_ = 0;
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
