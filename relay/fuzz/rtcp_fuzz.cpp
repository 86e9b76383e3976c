// Fuzz target for incoming RTCP: the input is parsed as a compound RTCP
// packet (as it is after SRTCP unprotect) and its items go to a NACK
// responder that has sent a few frames of video (kept by reference to the
// shared frame and copied) and audio, with a ring small enough to wrap. Every
// packet sent again must be one that was named by the NACK, of the NACK's
// SSRC, and byte for byte the packet sent first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "relay/webrtc/rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sent = std::map<std::pair<uint32_t, uint16_t>, Bytes>;

constexpr uint32_t kVideoSsrc = 0x56525856u;
constexpr uint32_t kAudioSsrc = 0x56525841u;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rtcp_fuzz: %s\n", what);
  std::abort();
}

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Recorder : vxrtc::MediaContext {
  std::vector<Bytes> resent;
  void sendRtcp(const uint8_t*, size_t) override {}
  bool resendRtp(const uint8_t* data, size_t size) override {
    resent.emplace_back(data, data + size);
    return true;
  }
};

// Packetizes one unit and hands it to the responder as a track does; the
// plain packets are recorded by SSRC and sequence number.
void send(vxrtc::RtpPacketizer& packetizer, vxrtc::RtcpNackResponder& responder, const vxrtc::SharedFrame& unit,
          bool shared, Sent& sent) {
  vxrtc::PacketBatch batch;
  if (shared) batch.setFrame(unit);
  packetizer.packetize(unit->data(), unit->size(), batch);
  Recorder ctx;
  responder.outgoing(batch, ctx);
  for (size_t i = 0; i < batch.count(); ++i) {
    Bytes p(batch.size(i));
    batch.copyPacket(i, p.data());
    sent[{rd32(p.data() + 8), rd16(p.data() + 2)}] = std::move(p);
  }
}

vxrtc::SharedFrame h264Unit(size_t idrSize) {
  auto au = std::make_shared<Bytes>(Bytes{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                          0, 0, 0, 1, 0x65});
  for (size_t i = 1; i < idrSize; ++i) au->push_back(static_cast<uint8_t>(i * 17 + 3) | 1);
  return au;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<vxrtc::RtcpFeedback> items;
  vxrtc::parseRtcp(data, size, items);  // items before a fault count, as for the transport
  if (items.empty()) return 0;

  auto video = std::make_shared<vxrtc::RtpPacketizationConfig>(kVideoSsrc, "v", 102, 90000);
  auto audio = std::make_shared<vxrtc::RtpPacketizationConfig>(kAudioSsrc, "a", 111, 48000);
  video->sequenceNumber = 65530;  // wraps
  audio->sequenceNumber = 100;
  vxrtc::H264RtpPacketizer h264(video, 1220);
  vxrtc::OpusRtpPacketizer opus(audio);
  vxrtc::RtcpNackResponder responder(16);
  static const vxrtc::SharedFrame idr = h264Unit(4000), p = h264Unit(300), idr2 = h264Unit(9000);
  static const vxrtc::SharedFrame sound[3] = {std::make_shared<Bytes>(60, 1), std::make_shared<Bytes>(60, 2),
                                              std::make_shared<Bytes>(60, 3)};
  Sent sent;
  send(h264, responder, idr, true, sent);
  send(h264, responder, p, false, sent);
  for (const auto& frame : sound) send(opus, responder, frame, false, sent);
  send(h264, responder, idr2, true, sent);

  for (const auto& fb : items) {
    Recorder ctx;
    responder.incoming(fb, ctx);
    for (const Bytes& p : ctx.resent) {
      if (p.size() < 12) fail("short packet sent again");
      uint32_t ssrc = rd32(p.data() + 8);
      uint16_t seq = rd16(p.data() + 2);
      if (fb.type != vxrtc::RtcpFeedback::Type::Nack || ssrc != fb.mediaSsrc) fail("packet of another SSRC sent again");
      bool named = false;
      for (uint16_t s : fb.lostSequences) named = named || s == seq;
      if (!named) fail("packet sent again that the NACK did not name");
      auto it = sent.find({ssrc, seq});
      if (it == sent.end() || it->second != p) fail("packet sent again differs from the one sent");
    }
  }
  return 0;
}
