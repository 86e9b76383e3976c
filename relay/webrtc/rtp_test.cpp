/*
 * Checks the RTP sending path by rebuilding what a receiver would see. The packetizers turn H.264,
 * AV1 or Opus input into a PacketBatch, and small parsers and depacketizers here turn its packets
 * back into NAL units or OBUs to compare with what went in. The NACK responder and the sender
 * reporter then take such batches through a context that records what they send, while RTCP
 * parsing is fed bytes written by hand. A test and its packetizer share one config, so the first
 * sequence number is read before packetizing. Resend timing is tested with explicit time points
 * counted from a start; the sender report interval waits on the real clock.
 */
#include "relay/webrtc/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace vxrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// ext holds the whole extension block with its four-byte profile and length header, not just the
// elements, so a test can compare every byte of it.
struct Rtp {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts, ssrc;
  Bytes ext, payload;
};

// Needs a complete packet of at least 12 bytes, because nothing is checked against n. The CSRC
// count and the padding bit are not read, so the payload is taken to start right after the fixed
// header or the extension and to run to the end.
Rtp parseRtp(const uint8_t* p, size_t n) {
  Rtp r{};
  r.marker = p[1] & 0x80;
  r.pt = p[1] & 0x7f;
  r.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  r.ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  r.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  size_t h = 12;
  if (p[0] & 0x10) {
    // The length field counts 32-bit words after the four-byte extension header. With words = 1
    // the extension is bytes 12 to 19 and the payload starts at 16 + 4 = 20.
    size_t words = size_t(p[14]) << 8 | p[15];
    r.ext.assign(p + 12, p + 16 + 4 * words);
    h = 16 + 4 * words;
  }
  r.payload.assign(p + h, p + n);
  return r;
}

// The whole plain packet i (slot bytes and external part).
Bytes packetBytes(const PacketBatch& b, size_t i) {
  Bytes out(b.size(i));
  b.copyPacket(i, out.data());
  return out;
}

std::vector<Rtp> all(const PacketBatch& b) {
  std::vector<Rtp> out;
  for (size_t i = 0; i < b.count(); ++i) {
    Bytes p = packetBytes(b, i);
    out.push_back(parseRtp(p.data(), p.size()));
  }
  return out;
}

// Setting the lowest bit makes every byte after the header odd, for example 1 * 31 + 7 = 38
// becomes 39. The body therefore has no zero byte that could form a start code or be trimmed as a
// trailing zero. The size must be at least 1, since the header is always written.
Bytes nal(uint8_t header, size_t size) {
  Bytes n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(i * 31 + 7) | 1;
  return n;
}

Bytes annexB(const std::vector<Bytes>& nals, bool fourByte) {
  Bytes out;
  for (const auto& n : nals) {
    // The extra zero turns the three-byte start code into the four-byte form; the splitter has to
    // give the same units for both.
    if (fourByte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Reassembles single NAL unit and FU-A packets into NAL units.
std::vector<Bytes> depacketizeH264(const std::vector<Rtp>& pkts) {
  std::vector<Bytes> out;
  Bytes fu;
  for (const auto& r : pkts) {
    uint8_t type = r.payload[0] & 0x1f;
    if (type == 28) {
      uint8_t fuh = r.payload[1];
      // The start fragment rebuilds the NAL header, which FU-A does not send as such: the top
      // three bits come from the FU indicator and the type from the FU header. Indicator 0x7c with
      // FU header 0x85 gives 0x60 | 0x05 = 0x65. Assigning also discards what is left of a unit
      // that never ended.
      if (fuh & 0x80) fu = {static_cast<uint8_t>((r.payload[0] & 0xe0) | (fuh & 0x1f))};
      fu.insert(fu.end(), r.payload.begin() + 2, r.payload.end());
      // A unit is returned at its end bit, so a missing last fragment shows up as a missing unit
      // in the comparison.
      if (fuh & 0x40) out.push_back(fu);
    } else {
      out.push_back(r.payload);
    }
  }
  return out;
}

// Makes a new config on each call, so tests do not share a sequence number. The arguments are
// SSRC, CNAME, payload type and clock rate.
auto videoConfig() { return std::make_shared<RtpPacketizationConfig>(0x56525856u, "varnix-video", 102, 90000); }

TEST(H264Packetizer, SingleNalUnitsAndFuAFragments) {
  // The limit applies to the RTP payload; the 12-byte header comes on top of it.
  const size_t max = 1220;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool fourByte;
    // A fragmented unit loses its header byte and each fragment spends two bytes of the payload on
    // FU-A, so the count is (size - 1) / (max - 2) rounded up. For 50000 bytes that is 49999 /
    // 1218, or 42 packets, plus one each for the two small units.
    size_t packets;
  } cases[] = {
      {"sps pps idr small", {20, 6, 500}, true, 3},
      {"exactly max", {max}, false, 1},
      {"max + 1 -> two fragments", {max + 1}, true, 2},
      {"large idr", {20, 6, 50000}, true, 2 + (50000 - 1 + max - 3) / (max - 2)},
      {"three-byte start codes", {30, 3000}, false, 1 + 3},
  };
  // Each case copied into the slots, and referring to a shared frame.
  for (bool shared : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (shared ? " (shared frame)" : ""));
    std::vector<Bytes> nals;
    // The last unit gets header 0x65 and the ones before it 0x67 and 0x68, so units that come back
    // in the wrong order do not compare equal.
    for (size_t i = 0; i < c.sizes.size(); ++i)
      nals.push_back(nal(static_cast<uint8_t>(i + 1 == c.sizes.size() ? 0x65 : 0x67 + i), c.sizes[i]));
    auto cfg = videoConfig();
    cfg->timestamp = 123456;
    // Read before packetizing, because packet i must carry seq0 + i. The comparisons cast the sum
    // to 16 bits, so the test also holds when the numbers wrap past 65535.
    uint16_t seq0 = cfg->sequenceNumber;
    H264RtpPacketizer p(cfg, max);
    PacketBatch b;
    auto frame = std::make_shared<const Bytes>(annexB(nals, c.fourByte));
    // The frame has to be set before packetize, which can then refer to its bytes instead of
    // copying them.
    if (shared) b.setFrame(frame);
    p.packetize(frame->data(), frame->size(), b);
    // In the shared case a slot may hold 14 bytes: the 12-byte RTP header and, for a fragment, the
    // two FU-A bytes. The external part has to lie inside the frame, since that is the memory the
    // batch keeps alive.
    for (size_t i = 0; i < b.count(); ++i) {
      if (shared) {
        // Only the header and FU-A bytes are in the slot; the rest is read
        // from the frame.
        EXPECT_LE(b.slotSize(i), 14u);
        ASSERT_GT(b.externalSize(i), 0u);
        EXPECT_GE(b.external(i), frame->data());
        EXPECT_LE(b.external(i) + b.externalSize(i), frame->data() + frame->size());
      } else {
        EXPECT_EQ(b.externalSize(i), 0u);
      }
    }
    auto pk = all(b);
    ASSERT_EQ(pk.size(), c.packets);
    for (size_t i = 0; i < pk.size(); ++i) {
      EXPECT_EQ(pk[i].seq, static_cast<uint16_t>(seq0 + i));
      EXPECT_EQ(pk[i].ts, 123456u);
      EXPECT_EQ(pk[i].ssrc, 0x56525856u);
      EXPECT_EQ(pk[i].pt, 102);
      EXPECT_EQ(pk[i].marker, i + 1 == pk.size()) << "marker only on the last packet";
      EXPECT_LE(pk[i].payload.size(), max);
    }
    EXPECT_EQ(depacketizeH264(pk), nals);
    // FU-A fragments of one NAL have the same size except the last (one
    // GSO burst), and keep NRI and type.
    for (size_t i = 0; i + 1 < pk.size(); ++i) {
      // Looks at neighbouring fragments where the first one is not the end of its unit. Such a
      // fragment must be full, and its indicator must be 0x60 | 28 = 0x7c, the NRI bits of 0x65
      // with the FU-A type.
      if ((pk[i].payload[0] & 0x1f) == 28 && (pk[i + 1].payload[0] & 0x1f) == 28 && !(pk[i].payload[1] & 0x40)) {
        EXPECT_EQ(pk[i].payload.size(), max);
        EXPECT_EQ(pk[i].payload[0], 0x60 | 28);
      }
    }
  }
}

TEST(H264Packetizer, SharedFramesOfTheSameSizeAreSplitEachOnTheirOwn) {
  // Equal sizes, different NAL boundaries; the first is released before the
  // second is made (so it could take the same address).
  auto cfg = videoConfig();
  H264RtpPacketizer p(cfg, 1220);
  // Both access units come to 528 bytes with their start codes, 4 + 20 + 4 + 500 and 4 + 300 + 4 +
  // 220. A split remembered by size or address alone would cut the second one at the wrong place.
  std::vector<std::vector<Bytes>> units = {{nal(0x67, 20), nal(0x65, 500)}, {nal(0x67, 300), nal(0x65, 220)}};
  for (const auto& nals : units) {
    auto frame = std::make_shared<const Bytes>(annexB(nals, true));
    PacketBatch b;
    b.setFrame(frame);
    p.packetize(frame->data(), frame->size(), b);
    EXPECT_EQ(depacketizeH264(all(b)), nals);
    // A slice of the frame (not the whole) is split on its own as well.
    PacketBatch tail;
    tail.setFrame(frame);
    // Offset of the second start code: four bytes of start code plus the first unit, which is 24
    // for the first frame and 304 for the second.
    size_t second = 4 + nals[0].size();
    p.packetize(frame->data() + second, frame->size() - second, tail);
    EXPECT_EQ(depacketizeH264(all(tail)), std::vector<Bytes>{nals[1]});
  }
}

TEST(H264Packetizer, StartCodeEdgeCases) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> nals;
  } cases[] = {
      {"no start code", {0x65, 1, 2, 3}, {}},
      {"only start codes", {0, 0, 1, 0, 0, 0, 1}, {}},
      {"empty", {}, {}},
      {"trailing zeros dropped", {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 0, 1, 0x68, 7, 0, 0}, {{0x67, 5}, {0x68, 7}}},
      {"leading garbage", {9, 9, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"start code at the very end", {0, 0, 1, 0x41, 2, 0, 0, 1}, {{0x41, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nv = splitAnnexB(c.input.data(), c.input.size());
    std::vector<Bytes> got;
    for (auto& n : nv) got.emplace_back(n.data, n.data + n.size);
    EXPECT_EQ(got, c.nals);
    H264RtpPacketizer p(videoConfig(), 1220);
    PacketBatch b;
    p.packetize(c.input.data(), c.input.size(), b);
    // Every unit here fits in one payload and units are not combined, so the packet count equals
    // the unit count. Input without a unit must leave the batch empty.
    EXPECT_EQ(b.count(), c.nals.size());
  }
}

TEST(RtpHeader, MidExtensionOneByteForm) {
  auto cfg = std::make_shared<RtpPacketizationConfig>(0x56525841u, "varnix-audio", 111, 48000);
  cfg->midExtensionId = 9;
  cfg->mid = "1";
  OpusRtpPacketizer p(cfg);
  PacketBatch b;
  Bytes frame(80, 0xAB);
  p.packetize(frame.data(), frame.size(), b);
  ASSERT_EQ(b.count(), 1u);
  const uint8_t* d = b.data(0);
  EXPECT_EQ(d[0], 0x90) << "V=2 with X";
  auto r = parseRtp(d, b.size(0));
  // 0xBEDE marks the one-byte header form, followed by a length of one word. The element byte 0x90
  // is id 9 in the upper four bits and the data length minus one, here 0, in the lower four. Two
  // zero bytes pad the element to a full word.
  EXPECT_EQ(r.ext, (Bytes{0xBE, 0xDE, 0x00, 0x01, 0x90, '1', 0, 0}));
  EXPECT_EQ(r.payload, frame);
  EXPECT_FALSE(r.marker);
  // Without an id no extension is written.
  cfg->midExtensionId = 0;
  // The batch is emptied so that index 0 is the new packet. The packetizer has to notice the
  // changed id in the shared config, although it was built while the id was 9.
  b.clear();
  p.packetize(frame.data(), frame.size(), b);
  EXPECT_EQ(b.data(0)[0], 0x80);
  EXPECT_EQ(b.size(0), 12 + frame.size());
}

// AV1: LEB128 helpers and a small depacketizer (W = 0 elements).
Bytes leb(uint64_t v) {
  Bytes o;
  // Puts out seven bits at a time, lowest first, with the top bit set while more follow: 300
  // becomes 0xAC 0x02. The loop body runs before the test, so 0 still gives one zero byte.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    o.push_back(b | (v ? 0x80 : 0));
  } while (v);
  return o;
}

// Builds the header byte from the type in bits 3 to 6, the extension flag 4 and the size flag 2,
// so type 6 with a size is 0x32. The body depends on the type, which makes mixed-up OBUs differ in
// more than their header.
Bytes obu(uint8_t type, size_t payload, bool withSize, bool ext = false) {
  Bytes o{static_cast<uint8_t>(type << 3 | (ext ? 4 : 0) | (withSize ? 2 : 0))};
  if (ext) o.push_back(0x28);
  Bytes pl(payload);
  for (size_t i = 0; i < payload; ++i) pl[i] = static_cast<uint8_t>(i * 13 + type);
  if (withSize) {
    auto l = leb(payload);
    o.insert(o.end(), l.begin(), l.end());
  }
  o.insert(o.end(), pl.begin(), pl.end());
  return o;
}

// Collects OBUs from elements that each carry a LEB128 length. In the aggregation header 0x80 says
// that the first element continues the previous packet's last one, and 0x40 that the last element
// goes on in the next packet. The open OBU stays in cur between packets, and the headers are
// handed back for the tests to check.
std::vector<Bytes> depacketizeAv1(const std::vector<Rtp>& pkts, std::vector<uint8_t>& aggHeaders) {
  std::vector<Bytes> out;
  Bytes cur;
  for (const auto& r : pkts) {
    uint8_t agg = r.payload[0];
    aggHeaders.push_back(agg);
    EXPECT_EQ(agg & 0x30, 0) << "W = 0";
    size_t pos = 1;
    bool first = true;
    while (pos < r.payload.size()) {
      uint64_t len = 0;
      int shift = 0;
      while (r.payload[pos] & 0x80) len |= uint64_t(r.payload[pos++] & 0x7f) << shift, shift += 7;
      len |= uint64_t(r.payload[pos++]) << shift;
      Bytes el(r.payload.begin() + pos, r.payload.begin() + pos + len);
      pos += len;
      // Just the first element of a packet can be a continuation. Each other element starts a new
      // OBU, so the one collected before it is complete and is stored first.
      if (first && (agg & 0x80)) {
        cur.insert(cur.end(), el.begin(), el.end());
      } else {
        if (!cur.empty()) out.push_back(cur);
        cur = el;
      }
      first = false;
    }
    if (!(agg & 0x40) && !cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  // An OBU still marked as continuing after the last packet is returned as it is, so a wrong flag
  // or a cut shows in the comparison.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(AV1Packetizer, TemporalUnitWithSequenceHeaderAndLargeFrame) {
  // Temporal delimiter, sequence header, metadata, a frame larger than
  // three packets, and a tile list OBU (dropped).
  Bytes tu;
  for (const Bytes& o : {obu(2, 0, true), obu(1, 12, true), obu(5, 40, true, true), obu(6, 3000, true),
                         obu(8, 10, true)})
    tu.insert(tu.end(), o.begin(), o.end());
  auto cfg = std::make_shared<RtpPacketizationConfig>(0x56525857u, "varnix-video", 39, 90000);
  AV1RtpPacketizer p(cfg, 1220);
  PacketBatch b;
  p.packetize(tu.data(), tu.size(), b);
  auto pk = all(b);
  // Without the size fields 13 + 42 + 3001 = 3056 bytes remain, which is more than two payloads of
  // 1220 can hold and fits in three.
  ASSERT_EQ(pk.size(), 3u);
  std::vector<uint8_t> agg;
  auto obus = depacketizeAv1(pk, agg);
  // OBUs without their size fields and with the flag cleared.
  std::vector<Bytes> want = {obu(1, 12, false), obu(5, 40, false, true), obu(6, 3000, false)};
  EXPECT_EQ(obus, want);
  EXPECT_EQ(agg[0] & 0x08, 0x08) << "N on the first packet of a new coded video sequence";
  EXPECT_EQ(agg[0] & 0x80, 0) << "first packet starts with a whole OBU";
  EXPECT_EQ(agg[0] & 0x40, 0x40) << "the frame continues";
  // The mask 0xC8 takes the two continuation bits and N together, so one comparison also proves
  // that N is clear.
  EXPECT_EQ(agg[1] & 0xC8, 0xC0) << "continuation in, continues out, no N";
  EXPECT_EQ(agg[2] & 0xC0, 0x80) << "last fragment";
  for (size_t i = 0; i < pk.size(); ++i) {
    EXPECT_EQ(pk[i].marker, i + 1 == pk.size());
    EXPECT_LE(pk[i].payload.size(), 1220u);
  }
}

TEST(AV1Packetizer, InterFrameHasNoNBitAndBadInputIsCut) {
  Bytes tu = obu(2, 0, true);
  Bytes frame = obu(6, 100, true);
  tu.insert(tu.end(), frame.begin(), frame.end());
  auto cfg = std::make_shared<RtpPacketizationConfig>(1, "c", 39, 90000);
  AV1RtpPacketizer p(cfg, 1220);
  PacketBatch b;
  p.packetize(tu.data(), tu.size(), b);
  ASSERT_EQ(b.count(), 1u);
  // Zero means one whole OBU, no element count and no N bit, because the input has no sequence
  // header. The temporal delimiter leaves no trace in the payload.
  EXPECT_EQ(parseRtp(b.data(0), b.size(0)).payload[0], 0x00);
  // A size field larger than the data, a forbidden bit, only a delimiter.
  for (Bytes bad : {Bytes{0x32, 0x7f, 1, 2}, Bytes{0x80, 1, 2}, obu(2, 0, true), Bytes{0x0a, 0xff, 0xff}}) {
    // 0x32 0x7f announces 127 bytes where two are left, 0x80 has the forbidden bit set, and in the
    // last input the size field never ends. Each must give no packet at all, not a partial one.
    b.clear();
    p.packetize(bad.data(), bad.size(), b);
    EXPECT_EQ(b.count(), 0u);
  }
}

TEST(Rtcp, SenderReportWithCname) {
  uint8_t buf[128];
  size_t n = buildSenderReport(buf, sizeof buf, 0x56525856u, "varnix-video", 0x0102030405060708ull, 90000, 7, 7000);
  ASSERT_EQ(n % 4, 0u);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 200);
  // A length of 6 means seven words, so the sender report fills bytes 0 to 27 and the SDES packet
  // begins at 28. Its type is then at 29, its SSRC at 32, the CNAME item type at 36, the text
  // length at 37 and the text at 38.
  EXPECT_EQ(buf[3], 6);
  EXPECT_EQ(Bytes(buf + 8, buf + 16), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(buf[29], 202);
  EXPECT_EQ(buf[36], 1);
  EXPECT_EQ(buf[37], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 38), 12), "varnix-video");
  std::vector<RtcpFeedback> items;
  EXPECT_TRUE(parseRtcp(buf, n, items));
  // Only the sender report becomes an item; the SDES packet is accepted without adding one.
  EXPECT_EQ(items.size(), 1u);
}

TEST(Rtcp, ParsesNackPliFirInCompound) {
  Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 9};
  Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 9, 0x56, 0x52, 0x58, 0x56, 0x01, 0x00, 0x80, 0x05};
  Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 9, 0x56, 0x52, 0x58, 0x56};
  Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0x56, 0x52, 0x58, 0x57, 3, 0, 0, 0};
  Bytes all;
  for (const Bytes& p : {rr, nack, pli, fir}) all.insert(all.end(), p.begin(), p.end());
  std::vector<RtcpFeedback> items;
  ASSERT_TRUE(parseRtcp(all.data(), all.size(), items));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].type, RtcpFeedback::Type::Nack);
  EXPECT_EQ(items[1].mediaSsrc, 0x56525856u);
  // The first number is 0x0100 = 256. Bit n of the mask stands for that number plus n + 1, and
  // 0x8005 has bits 0, 2 and 15 set, giving 257, 259 and 272.
  EXPECT_EQ(items[1].lostSequences, (std::vector<uint16_t>{256, 257, 259, 272}));
  EXPECT_EQ(items[2].type, RtcpFeedback::Type::Pli);
  EXPECT_EQ(items[3].type, RtcpFeedback::Type::Fir);
  // The media SSRC in a FIR header is zero here, so the value has to come from the entry that
  // follows it.
  EXPECT_EQ(items[3].mediaSsrc, 0x56525857u);
  // Malformed: length beyond the data, wrong version, truncated header.
  for (Bytes bad : {Bytes{0x81, 205, 0, 9, 0, 0, 0, 1}, Bytes{0x41, 205, 0, 0}, Bytes{0x80, 201}}) {
    // The first input announces ten words but has two, the second carries version 1, and the third
    // ends inside the four-byte header.
    items.clear();
    EXPECT_FALSE(parseRtcp(bad.data(), bad.size(), items));
  }
}

// Stands in for the connection and copies each packet, so a test can look at it after the sender's
// buffer is gone. The limit is compared with the number of packets recorded, so clearing resent
// also gives the full allowance back.
class RecordingContext : public MediaContext {
 public:
  void sendRtcp(const uint8_t* d, size_t n) override { rtcp.emplace_back(d, d + n); }
  bool resendRtp(const uint8_t* d, size_t n) override {
    if (resent.size() >= accept) return false;
    resent.emplace_back(d, d + n);
    return true;
  }
  std::vector<Bytes> rtcp, resent;
  size_t accept = SIZE_MAX;  // resends the context takes before it refuses
};

TEST(NackResponder, ResendsStoredPacketsOnly) {
  auto cfg = videoConfig();
  H264RtpPacketizer p(cfg, 1220);
  RtcpNackResponder nack(8);
  RecordingContext ctx;
  PacketBatch b;
  Bytes au = annexB({nal(0x65, 10000)}, true);  // 9 packets: more than the ring holds
  uint16_t seq0 = cfg->sequenceNumber;
  p.packetize(au.data(), au.size(), b);
  ASSERT_EQ(b.count(), 9u);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < b.count(); ++i) sent.push_back(packetBytes(b, i));
  nack.outgoing(b, ctx);
  // The numbers are out of order on purpose: resends are expected in the order of the request, 8
  // before 3.
  RtcpFeedback fb{RtcpFeedback::Type::Nack, 9, cfg->ssrc,
                  {static_cast<uint16_t>(seq0 + 8), static_cast<uint16_t>(seq0 + 3), static_cast<uint16_t>(seq0),
                   static_cast<uint16_t>(seq0 + 100)}, {}};
  nack.incoming(fb, ctx);
  // seq0 was overwritten by seq0 + 8 in a ring of 8; seq0 + 100 never sent.
  ASSERT_EQ(ctx.resent.size(), 2u);
  EXPECT_EQ(ctx.resent[0], sent[8]);
  EXPECT_EQ(ctx.resent[1], sent[3]);
  // Another SSRC is not answered.
  fb.mediaSsrc = 1;
  nack.incoming(fb, ctx);
  EXPECT_EQ(ctx.resent.size(), 2u);
}

TEST(NackResponder, AnswersSharedFramePacketsFromTheFrameAndLetsFramesGo) {
  auto cfg = videoConfig();
  H264RtpPacketizer p(cfg, 1220);
  RtcpNackResponder nack(16);
  RecordingContext ctx;
  PacketBatch b;
  uint16_t seq0 = cfg->sequenceNumber;
  auto first = std::make_shared<const Bytes>(annexB({nal(0x65, 5000)}, true));  // 5 packets
  // Watches the frame without owning it. Once the batch is cleared and the local pointer is reset,
  // only the responder can keep it alive.
  std::weak_ptr<const Bytes> firstAlive = first;
  b.setFrame(first);
  p.packetize(first->data(), first->size(), b);
  ASSERT_EQ(b.count(), 5u);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < b.count(); ++i) sent.push_back(packetBytes(b, i));
  nack.outgoing(b, ctx);
  b.clear();
  first.reset();
  EXPECT_FALSE(firstAlive.expired()) << "held while its packets may be asked for";
  RtcpFeedback fb{RtcpFeedback::Type::Nack, 9, cfg->ssrc, {static_cast<uint16_t>(seq0 + 4), seq0}, {}};
  nack.incoming(fb, ctx);
  ASSERT_EQ(ctx.resent.size(), 2u);
  EXPECT_EQ(ctx.resent[0], sent[4]);
  EXPECT_EQ(ctx.resent[1], sent[0]);
  // Small frames (one packet each) until the ring of 16 has moved past the
  // first frame: it is let go, and its sequence numbers are not answered.
  for (int i = 0; i < 16; ++i) {
    auto f = std::make_shared<const Bytes>(annexB({nal(0x41, 300)}, false));
    b.setFrame(f);
    p.packetize(f->data(), f->size(), b);
    nack.outgoing(b, ctx);
    b.clear();
  }
  EXPECT_TRUE(firstAlive.expired());
  // Each slot of the ring refers to at most one frame, so 16 slots cannot hold more than 16.
  EXPECT_LE(nack.heldFrames(), 16u);
  ctx.resent.clear();
  nack.incoming(fb, ctx);
  EXPECT_TRUE(ctx.resent.empty());
  // The newest packet is answered from its frame.
  fb.lostSequences = {static_cast<uint16_t>(seq0 + 5 + 15)};
  nack.incoming(fb, ctx);
  ASSERT_EQ(ctx.resent.size(), 1u);
  EXPECT_EQ(parseRtp(ctx.resent[0].data(), ctx.resent[0].size()).payload, nal(0x41, 300));
}

TEST(Rtcp, ReadsReportBlocks) {
  // SR with one block, RR with two: SSRC, loss, highest sequence, jitter, LSR, DLSR.
  Bytes sr = {0x81, 200, 0, 12, 0, 0, 0, 9};
  sr.insert(sr.end(), 20, 0);  // sender info
  sr.insert(sr.end(), {0x56, 0x52, 0x58, 0x56, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 1, 0, 0});
  Bytes rr = {0x82, 201, 0, 13, 0, 0, 0, 9};
  rr.insert(rr.end(), {0x56, 0x52, 0x58, 0x41, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  rr.insert(rr.end(), {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 1, 0, 0, 0x80, 0});
  Bytes all = sr;
  all.insert(all.end(), rr.begin(), rr.end());
  std::vector<RtcpFeedback> items;
  ASSERT_TRUE(parseRtcp(all.data(), all.size(), items));
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0].reports.size(), 1u);
  EXPECT_EQ(items[0].reports[0].ssrc, 0x56525856u);
  EXPECT_EQ(items[0].reports[0].lastSr, 0x12345678u);
  // The delay counts 1/65536 s, so 0x10000 is one second and the 0x8000 further down half a
  // second.
  EXPECT_EQ(items[0].reports[0].delaySinceLastSr, 0x10000u);
  ASSERT_EQ(items[1].reports.size(), 2u);
  EXPECT_EQ(items[1].reports[0].ssrc, 0x56525841u);
  EXPECT_EQ(items[1].reports[0].lastSr, 0u);
  EXPECT_EQ(items[1].reports[1].ssrc, 7u);
  EXPECT_EQ(items[1].reports[1].lastSr, 0xabcd0001u);
  EXPECT_EQ(items[1].reports[1].delaySinceLastSr, 0x8000u);
  // More blocks counted than the packet holds.
  for (Bytes bad : {Bytes{0x81, 201, 0, 1, 0, 0, 0, 9}, Bytes(sr.begin(), sr.begin() + 28)}) {
    // The length field is made to match the cut data, 1 for 8 bytes and 6 for 28. The parser then
    // has to refuse the packet for its block count and not for its length.
    bad[3] = static_cast<uint8_t>(bad.size() / 4 - 1);
    items.clear();
    EXPECT_FALSE(parseRtcp(bad.data(), bad.size(), items));
  }
}

// A receiver report about `ssrc` that gives a round trip of `rttMs` (it
// echoes our last sender report as sent rttMs ago, held for no time).
RtcpFeedback reportWithRoundTrip(uint32_t ssrc, int64_t rttMs) {
  uint32_t now = static_cast<uint32_t>(ntpNow() >> 16);
  // The middle 32 bits of the NTP time count 1/65536 s, so 300 ms are 19660 units. A negative
  // round trip wraps in the unsigned arithmetic and puts the echoed report into the future: -1000
  // ms gives now + 65536.
  uint32_t lsr = now - static_cast<uint32_t>(rttMs * 65536 / 1000);
  RtcpFeedback fb{RtcpFeedback::Type::ReceiverReport, 9, 0, {}, {}};
  fb.reports.push_back(RtcpFeedback::ReportBlock{ssrc, lsr, 0});
  return fb;
}

// A packet may go out again once a round trip has passed since its last resend. Without a usable
// report that time is 20 ms, which is also the floor, and the ceiling is one second. In the 20 ms
// case packet 5 goes out at 19 ms, so at 21 ms it has to wait while 3 and 4, sent at 0, go again.
TEST(NackResponder, SendsEachPacketAgainAtMostOncePerRoundTrip) {
  constexpr int64_t kNoReport = -1;
  struct Step {
    int atMs;
    std::vector<int> named;  // sequence numbers of the NACK, from the first of the frame
    std::vector<int> resent;
    size_t accept = SIZE_MAX;  // resends the context takes in this step
  };
  struct Case {
    const char* name;
    int64_t reportedRttMs;
    bool reportAboutOtherSsrc;
    std::vector<Step> steps;
  };
  std::vector<int> first17(17);
  for (int i = 0; i < 17; ++i) first17[i] = i;
  std::vector<int> named296;  // one 1,196-byte NACK: 296 items of the same 17 packets
  for (int i = 0; i < 296; ++i) named296.insert(named296.end(), first17.begin(), first17.end());
  const Case cases[] = {
      {"the same packets named 296 times", kNoReport, false, {{0, named296, first17}}},
      {"no report: 20 ms", kNoReport, false,
       {{0, {3, 4}, {3, 4}}, {19, {3, 4, 5}, {5}}, {21, {3, 4, 5, 5}, {3, 4}}, {41, {3, 4, 5}, {3, 4, 5}}}},
      {"measured round trip", 300, false, {{0, {1, 1}, {1}}, {250, {1}, {}}, {360, {1, 2}, {1, 2}}}},
      {"round trip below the floor", 2, false, {{0, {1}, {1}}, {10, {1}, {}}, {21, {1}, {1}}}},
      {"round trip above the ceiling", 5000, false, {{0, {1}, {1}}, {990, {1}, {}}, {1010, {1}, {1}}}},
      {"report that lies about the past", -1000, false, {{0, {1}, {1}}, {10, {1}, {}}, {21, {1}, {1}}}},
      {"report about another SSRC", 300, true, {{0, {1}, {1}}, {25, {1}, {1}}}},
      {"refused packets are not counted as sent",
       kNoReport,
       false,
       {{0, {0, 1, 2, 3}, {0, 1}, 2}, {1, {0, 1, 2, 3}, {2, 3}}, {2, {0, 1, 2, 3}, {}}}},
      {"not stored", kNoReport, false, {{0, {17, 40, -1}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = videoConfig();
    H264RtpPacketizer p(cfg, 1220);
    RtcpNackResponder nack(64);
    RecordingContext ctx;
    PacketBatch b;
    uint16_t seq0 = cfg->sequenceNumber;
    // The body of 20569 bytes at 1218 per fragment gives 17 packets, as many as one NACK item can
    // name: a number and the 16 after it.
    Bytes au = annexB({nal(0x65, 17 * 1210)}, true);
    p.packetize(au.data(), au.size(), b);
    ASSERT_EQ(b.count(), 17u);
    nack.outgoing(b, ctx);
    if (c.reportedRttMs != kNoReport)
      nack.incoming(reportWithRoundTrip(c.reportAboutOtherSsrc ? cfg->ssrc + 1 : cfg->ssrc, c.reportedRttMs), ctx);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.atMs);
      RtcpFeedback fb{RtcpFeedback::Type::Nack, 9, cfg->ssrc, {}, {}};
      for (int k : st.named) fb.lostSequences.push_back(static_cast<uint16_t>(seq0 + k));
      ctx.resent.clear();
      ctx.accept = st.accept;
      // Each step passes its own time, so no sleep is needed and the 19 ms and 21 ms steps are
      // exact.
      nack.incoming(fb, ctx, t0 + std::chrono::milliseconds(st.atMs));
      std::vector<int> got;
      // The 16-bit difference turns the sequence number back into the index within the frame, even
      // if the numbers wrapped.
      for (const Bytes& r : ctx.resent) got.push_back(static_cast<uint16_t>(parseRtp(r.data(), r.size()).seq - seq0));
      EXPECT_EQ(got, st.resent);
      total += got.size();
    }
    // The context records accepted resends only, so refused packets must not be in the responder's
    // count either.
    EXPECT_EQ(nack.retransmitted(), total);
  }
}

// A resend is allowed while the bytes resent in the window stay within the media bytes sent in it.
// mediaTotal is a running total, not the amount since the last call. A refused request costs
// nothing: after 10000 of 12000 bytes are used, 2001 is refused and 2000 still passes.
TEST(RetransmissionBudget, KeepsResendsWithinTheMediaOfTheLastSecond) {
  struct Step {
    int64_t atMs;
    uint64_t mediaTotal;
    size_t take;  // 0: only tells the budget the media count
    bool allowed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window is ten slots on the clock's grid: 0.9 to 1 s of the past
  // count, whatever the start's place in its slot.
  const Case cases[] = {
      {"nothing sent", {{5, 0, 1, false}}},
      {"up to what was sent", {{10, 10000, 6000, true}, {11, 10000, 4000, true}, {12, 10000, 1, false}}},
      {"more media, more budget", {{10, 10000, 10000, true}, {50, 12000, 2001, false}, {60, 12000, 2000, true}}},
      {"media that left the window", {{10, 10000, 0, true}, {500, 10000, 5000, true}, {1150, 10000, 1, false}}},
      {"what was resent leaves it too", {{10, 10000, 10000, true}, {1150, 20000, 7000, true}}},
      // 10 MB over 100 s without a NACK: about the last second's 100 kB count.
      {"a long quiet spell counts by its rate", {{100000, 10000000, 85000, true}, {100001, 10000000, 20000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    RetransmissionBudget budget(t0);
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.atMs);
      // In the quiet case the window counts 90 to 100 kB of the 100 kB/s. The 85000 bytes fit, and
      // another 20000 would make 105000.
      EXPECT_EQ(budget.take(st.take, st.mediaTotal, t0 + std::chrono::milliseconds(st.atMs)), st.allowed);
    }
  }
}

TEST(RetransmissionBudget, AFloodGetsNoMoreThanTheMediaRate) {
  // 100 kB/s of media for 3 s, every 20 ms a NACK that asks for 6 kB.
  auto t0 = std::chrono::steady_clock::now();
  RetransmissionBudget budget(t0);
  uint64_t media = 0, resent = 0;
  std::vector<uint64_t> resentPerSecond(3);
  for (int ms = 20; ms <= 3000; ms += 20) {
    media += 2000;
    // Five packets of 1200 bytes are asked for while 2000 bytes of media came in, so the budget
    // has to refuse most of them.
    for (int i = 0; i < 5; ++i) {
      if (budget.take(1200, media, t0 + std::chrono::milliseconds(ms))) {
        resent += 1200;
        // Subtracting one puts 1000 ms into the first second and 3000 ms into index 2, the last
        // element.
        resentPerSecond[(ms - 1) / 1000] += 1200;
      }
    }
  }
  EXPECT_LE(resent, media);
  // The lower bound keeps a budget that refuses too much from passing the test.
  EXPECT_GE(resent, media * 9 / 10);
  for (uint64_t r : resentPerSecond) EXPECT_LE(r, 100000u + 1200u);
}

TEST(SrReporter, ReportsOnFirstFrameThenAtInterval) {
  auto cfg = videoConfig();
  RtcpSrReporter sr(cfg, std::chrono::milliseconds(50));
  H264RtpPacketizer p(cfg, 1220);
  RecordingContext ctx;
  PacketBatch b;
  Bytes au = annexB({nal(0x41, 100)}, true);
  p.packetize(au.data(), au.size(), b);
  sr.outgoing(b, ctx);
  sr.outgoing(b, ctx);
  ASSERT_EQ(ctx.rtcp.size(), 1u);
  EXPECT_EQ(sr.packetCount(), 2u);
  // Octets are payload bytes without the RTP header: the same 100-byte unit counted twice.
  EXPECT_EQ(sr.octetCount(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  sr.outgoing(b, ctx);
  ASSERT_EQ(ctx.rtcp.size(), 2u);
  const Bytes& r = ctx.rtcp[1];
  // Bytes 20 to 23 of a sender report hold the packet count. The value 3 shows that the batch that
  // triggers a report is already counted in it.
  EXPECT_EQ(uint32_t(r[20]) << 24 | uint32_t(r[21]) << 16 | uint32_t(r[22]) << 8 | r[23], 3u);
}

}  // namespace
}  // namespace vxrtc
