#include "relay/webrtc/rtp.h"

#include <openssl/rand.h>
#include <string.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace vxrtc {
namespace {

void wr16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xff; }
void wr32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Copies into the retransmission ring with stores that bypass the cache:
// the ring (hundreds of kilobytes per viewer) is read back only for the few
// packets a receiver reports lost, so normal stores would evict the data of
// the send path and pay a read of every line they write. `dst` is 16-byte
// aligned. The caller orders these stores with storeFence().
void copyToRing(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  if (i < n) memcpy(dst + i, src + i, n - i);
#else
  memcpy(dst, src, n);
#endif
}

void storeFence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

template <typename T>
T randomValue() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// LEB128 as AV1 uses it; returns bytes read, 0 when malformed or truncated.
size_t readLeb128(const uint8_t* p, size_t avail, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < 8 && i < avail; ++i) {
    value |= uint64_t(p[i] & 0x7f) << (7 * i);
    if (!(p[i] & 0x80)) return i + 1;
  }
  return 0;
}

size_t leb128Size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t writeLeb128(uint8_t* p, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    p[n++] = b | (v ? 0x80 : 0);
  } while (v);
  return n;
}

}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      sequenceNumber(randomValue<uint16_t>()),
      startTimestamp(randomValue<uint32_t>()),
      timestamp(startTimestamp) {}

uint8_t* PacketBatch::add() {
  if (count_ == sizes_.size()) {
    sizes_.resize(count_ + 16);
    ext_.resize(sizes_.size());
    storage_.resize(sizes_.size() * kPacketSlot);
  }
  sizes_[count_] = 0;
  ext_[count_] = External{};
  return data(count_++);
}

void PacketBatch::copyPacket(size_t i, uint8_t* dst) const {
  memcpy(dst, data(i), sizes_[i]);
  if (ext_[i].size) memcpy(dst + sizes_[i], ext_[i].data, ext_[i].size);
}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> h) {
  MediaHandler* last = this;
  while (last->next_) last = last->next_.get();
  last->next_ = std::move(h);
}

size_t RtpPacketizer::writeHeader(uint8_t* p, bool marker) {
  const auto& c = *cfg_;
  bool ext = c.midExtensionId >= 1 && c.midExtensionId <= 14 && !c.mid.empty() && c.mid.size() <= 16;
  p[0] = 0x80 | (ext ? 0x10 : 0);
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (c.payloadType & 0x7f));
  wr16(p + 2, cfg_->sequenceNumber++);
  wr32(p + 4, c.timestamp);
  wr32(p + 8, c.ssrc);
  size_t n = 12;
  if (ext) {
    size_t body = 1 + c.mid.size();
    size_t words = (body + 3) / 4;
    wr16(p + 12, 0xBEDE);
    wr16(p + 14, static_cast<uint16_t>(words));
    p[16] = static_cast<uint8_t>((c.midExtensionId << 4) | (c.mid.size() - 1));
    memcpy(p + 17, c.mid.data(), c.mid.size());
    memset(p + 17 + c.mid.size(), 0, words * 4 - body);
    n = 16 + words * 4;
  }
  return n;
}

std::vector<NalView> splitAnnexB(const uint8_t* d, size_t size) {
  std::vector<NalView> out;
  size_t i = 0;
  // Find the first start code.
  // Looks for the 01 of a start code with memchr (most payload bytes are
  // not 01), then checks the two zero bytes before it.
  auto findStart = [&](size_t from) -> size_t {
    size_t k = from + 2;
    while (k < size) {
      const void* hit = memchr(d + k, 1, size - k);
      if (!hit) return size;
      k = static_cast<const uint8_t*>(hit) - d;
      if (d[k - 1] == 0 && d[k - 2] == 0) return k - 2;
      k += 1;
    }
    return size;
  };
  size_t sc = findStart(0);
  while (sc < size) {
    i = sc + 3;
    size_t nextSc = findStart(i);
    size_t end = nextSc;
    // Zero bytes before the next start code (4-byte start codes, trailing
    // zero bytes) are not part of this NAL unit.
    while (end > i && d[end - 1] == 0) --end;
    if (end > i) out.push_back(NalView{d + i, end - i});
    sc = nextSc;
  }
  return out;
}

H264RtpPacketizer::H264RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg, size_t maxFragmentSize)
    : RtpPacketizer(std::move(cfg)), maxFragmentSize_(std::clamp<size_t>(maxFragmentSize, 16, 1400)) {}

void H264RtpPacketizer::packetize(const uint8_t* data, size_t size, PacketBatch& out) {
  // With the batch's frame holding these bytes, payloads are referred to,
  // not copied: the SRTP step reads them from the frame.
  const SharedFrame& frame = out.frame();
  const bool refer = frame && size > 0 && data >= frame->data() && data + size <= frame->data() + frame->size();
  // A shared frame goes to many tracks one after another on the same
  // thread: its NAL units are found once. The cache holds the frame, so a
  // match on its address cannot be a new frame at a reused address.
  thread_local struct {
    SharedFrame frame;
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<NalView> nals;
  } split;
  std::vector<NalView> own;
  if (refer) {
    if (split.frame != frame || split.data != data || split.size != size) {
      split.nals = splitAnnexB(data, size);
      split.frame = frame;
      split.data = data;
      split.size = size;
    }
  } else {
    own = splitAnnexB(data, size);
  }
  const std::vector<NalView>& nals = refer ? split.nals : own;
  for (size_t n = 0; n < nals.size(); ++n) {
    const NalView& nal = nals[n];
    bool lastNal = n + 1 == nals.size();
    if (nal.size <= maxFragmentSize_) {
      uint8_t* p = out.add();
      size_t h = writeHeader(p, lastNal);
      size_t i = out.count() - 1;
      if (refer) {
        out.setSize(i, h);
        out.setExternal(i, nal.data, nal.size);
      } else {
        memcpy(p + h, nal.data, nal.size);
        out.setSize(i, h + nal.size);
      }
      continue;
    }
    // FU-A: indicator (F, NRI of the NAL, type 28), header (S, E, type).
    uint8_t indicator = (nal.data[0] & 0xE0) | 28;
    uint8_t type = nal.data[0] & 0x1F;
    const uint8_t* body = nal.data + 1;
    size_t remaining = nal.size - 1;
    size_t chunk = maxFragmentSize_ - 2;
    bool first = true;
    while (remaining > 0) {
      size_t take = std::min(chunk, remaining);
      bool last = take == remaining;
      uint8_t* p = out.add();
      size_t h = writeHeader(p, last && lastNal);
      p[h] = indicator;
      p[h + 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      size_t i = out.count() - 1;
      if (refer) {
        out.setSize(i, h + 2);
        out.setExternal(i, body, take);
      } else {
        memcpy(p + h + 2, body, take);
        out.setSize(i, h + 2 + take);
      }
      body += take;
      remaining -= take;
      first = false;
    }
  }
}

AV1RtpPacketizer::AV1RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> cfg, size_t maxFragmentSize)
    : RtpPacketizer(std::move(cfg)), maxFragmentSize_(std::clamp<size_t>(maxFragmentSize, 16, 1400)) {}

void AV1RtpPacketizer::packetize(const uint8_t* data, size_t size, PacketBatch& out) {
  // Collect the OBUs to send: header (1 or 2 bytes, size flag cleared) and
  // payload view.
  struct Obu {
    uint8_t header[2];
    size_t headerLen;
    const uint8_t* payload;
    size_t payloadLen;
  };
  std::vector<Obu> obus;
  bool newSequence = false;
  size_t pos = 0;
  while (pos < size) {
    uint8_t h = data[pos];
    if (h & 0x80) break;  // forbidden bit: the rest is not AV1
    uint8_t type = (h >> 3) & 0x0f;
    bool hasExt = h & 0x04, hasSize = h & 0x02;
    size_t hl = hasExt ? 2 : 1;
    if (pos + hl > size) break;
    size_t payloadStart = pos + hl;
    uint64_t len = size - payloadStart;
    if (hasSize) {
      size_t n = readLeb128(data + payloadStart, size - payloadStart, len);
      if (n == 0) break;
      payloadStart += n;
      if (len > size - payloadStart) break;
    }
    Obu o;
    o.header[0] = static_cast<uint8_t>(h & ~0x02);
    o.header[1] = hasExt ? data[pos + 1] : 0;
    o.headerLen = hl;
    o.payload = data + payloadStart;
    o.payloadLen = static_cast<size_t>(len);
    pos = payloadStart + static_cast<size_t>(len);
    if (type == 2 || type == 8) continue;  // temporal delimiter, tile list
    if (type == 1) newSequence = true;
    obus.push_back(o);
  }
  if (obus.empty()) return;

  // Fill packets: aggregation header, then elements each with a LEB128
  // length. An element that does not fit is split (Y here, Z in the next).
  size_t obuIdx = 0, obuOff = 0;  // offset into header+payload of the OBU
  bool firstPacket = true;
  bool continuation = false;
  while (obuIdx < obus.size()) {
    uint8_t* p = out.add();
    size_t h = writeHeader(p, false);
    uint8_t* agg = p + h;
    size_t used = 1;
    bool z = continuation, y = false;
    while (obuIdx < obus.size()) {
      const Obu& o = obus[obuIdx];
      size_t total = o.headerLen + o.payloadLen;
      size_t left = total - obuOff;
      size_t room = maxFragmentSize_ - used;
      if (room < 3) break;  // no room for a length byte and some data
      size_t lenBytes = leb128Size(left);
      size_t take = left;
      if (lenBytes + left > room) {
        take = room - leb128Size(room);
        if (take == 0) break;
      }
      used += writeLeb128(agg + used, take);
      // Copy `take` bytes starting at obuOff of header+payload.
      size_t copied = 0;
      while (copied < take) {
        size_t at = obuOff + copied;
        if (at < o.headerLen) {
          agg[used++] = o.header[at];
          ++copied;
        } else {
          size_t n = take - copied;
          memcpy(agg + used, o.payload + (at - o.headerLen), n);
          used += n;
          copied += n;
        }
      }
      obuOff += take;
      if (obuOff == total) {
        ++obuIdx;
        obuOff = 0;
        continuation = false;
      } else {
        y = true;
        continuation = true;
        break;
      }
    }
    agg[0] = static_cast<uint8_t>((z ? 0x80 : 0) | (y ? 0x40 : 0) | (firstPacket && newSequence ? 0x08 : 0));
    out.setSize(out.count() - 1, h + used);
    firstPacket = false;
  }
  // Marker on the last packet of the temporal unit.
  if (out.count() > 0) out.data(out.count() - 1)[1] |= 0x80;
}

void OpusRtpPacketizer::packetize(const uint8_t* data, size_t size, PacketBatch& out) {
  if (size == 0 || size > kPacketSlot - 64) return;
  uint8_t* p = out.add();
  size_t h = writeHeader(p, false);
  memcpy(p + h, data, size);
  out.setSize(out.count() - 1, h + size);
}

uint64_t ntpNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  uint64_t secs = static_cast<uint64_t>(us / 1000000) + 2208988800ull;
  uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

size_t buildSenderReport(uint8_t* out, size_t cap, uint32_t ssrc, const std::string& cname, uint64_t ntp,
                         uint32_t rtpTimestamp, uint32_t packetCount, uint32_t octetCount) {
  size_t nameLen = std::min<size_t>(cname.size(), 255);
  size_t sdesBody = 4 + 2 + nameLen + 1;  // SSRC, item header, text, end
  size_t sdesLen = 4 + ((sdesBody + 3) & ~size_t(3));
  if (cap < 28 + sdesLen) return 0;
  out[0] = 0x80;
  out[1] = 200;
  wr16(out + 2, 6);
  wr32(out + 4, ssrc);
  wr32(out + 8, static_cast<uint32_t>(ntp >> 32));
  wr32(out + 12, static_cast<uint32_t>(ntp));
  wr32(out + 16, rtpTimestamp);
  wr32(out + 20, packetCount);
  wr32(out + 24, octetCount);
  uint8_t* s = out + 28;
  memset(s, 0, sdesLen);
  s[0] = 0x81;
  s[1] = 202;
  wr16(s + 2, static_cast<uint16_t>(sdesLen / 4 - 1));
  wr32(s + 4, ssrc);
  s[8] = 1;  // CNAME
  s[9] = static_cast<uint8_t>(nameLen);
  memcpy(s + 10, cname.data(), nameLen);
  return 28 + sdesLen;
}

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> cfg, std::chrono::milliseconds interval)
    : cfg_(std::move(cfg)), interval_(interval) {}

void RtcpSrReporter::outgoing(PacketBatch& packets, MediaContext& ctx) {
  for (size_t i = 0; i < packets.count(); ++i) {
    const uint8_t* p = packets.data(i);
    size_t hdr = 12 + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) hdr += 4 + 4 * rd16(p + hdr + 2);
    ++packets_;
    octets_ += static_cast<uint32_t>(packets.size(i) - hdr);
  }
  auto now = std::chrono::steady_clock::now();
  if (reported_ && now - lastReport_ < interval_) return;
  reported_ = true;
  lastReport_ = now;
  uint8_t buf[320];
  // The frame going out now carries cfg_->timestamp: report that instant.
  size_t n = buildSenderReport(buf, sizeof buf, cfg_->ssrc, cfg_->cname, ntpNow(), cfg_->timestamp, packets_, octets_);
  if (n) ctx.sendRtcp(buf, n);
}

RtcpNackResponder::RtcpNackResponder(size_t maxPackets)
    : maxPackets_(std::clamp<size_t>(maxPackets, 1, 32768)), scratch_(kPacketSlot) {}

RtcpNackResponder::Ring* RtcpNackResponder::ringFor(uint32_t ssrc, bool create) {
  for (auto& r : rings_)
    if (r.ssrc == ssrc) return &r;
  if (!create) return nullptr;
  rings_.emplace_back();
  Ring& r = rings_.back();
  r.ssrc = ssrc;
  r.entries.assign(maxPackets_, Entry{});
  return &r;
}

void RtcpNackResponder::outgoing(PacketBatch& packets, MediaContext&) {
  bool held = false;
  size_t lastRing = 0;
  for (size_t i = 0; i < packets.count(); ++i) {
    const uint8_t* p = packets.data(i);
    size_t slot = packets.slotSize(i);
    size_t ext = packets.externalSize(i);
    if (slot < 12 || slot + ext > kPacketSlot) continue;
    Ring* r = ringFor(rd32(p + 8), true);
    lastRing = static_cast<size_t>(r - rings_.data());
    Entry e{};
    e.seq = rd16(p + 2);
    size_t at = e.seq % maxPackets_;
    if (ext > 0 && packets.frame() && slot <= kHeadRoom) {
      if (!held) {
        frames_.push_back(HeldFrame{nextFrameId_++, packets.frame(), lastRing, 0});
        held = true;
      }
      e.ext = packets.external(i);
      e.frameId = frames_.back().id;
      e.size = static_cast<uint16_t>(slot);
      e.extSize = static_cast<uint16_t>(ext);
      memcpy(e.head, p, slot);
    } else {
      if (r->storage.empty()) r->storage.resize(maxPackets_ * kPacketSlot);
      uint8_t* dst = r->storage.data() + at * kPacketSlot;
      if (ext == 0)
        copyToRing(dst, p, slot);
      else
        packets.copyPacket(i, dst);
      e.ext = nullptr;
      e.frameId = kNoFrame;
      e.size = static_cast<uint16_t>(slot + ext);
    }
    copyToRing(reinterpret_cast<uint8_t*>(&r->entries[at]), reinterpret_cast<const uint8_t*>(&e), sizeof e);
    ++r->stored;
  }
  storeFence();
  if (held) frames_.back().end = rings_[lastRing].stored;
  // A frame is let go once its ring has stored maxPackets packets after it
  // (its entries are overwritten); entries that still name a frame let go
  // earlier (see the bound) are not answered. The bound keeps memory in
  // check when a ring stops getting packets.
  while (!frames_.empty() && (rings_[frames_.front().ring].stored - frames_.front().end >= maxPackets_ ||
                              frames_.size() > maxPackets_))
    frames_.pop_front();
}

void RtcpNackResponder::incoming(const RtcpFeedback& fb, MediaContext& ctx, Clock::time_point now) {
  if (fb.type == RtcpFeedback::Type::Nack)
    answerNack(fb, ctx, now);
  else if (fb.type == RtcpFeedback::Type::ReceiverReport)
    takeRoundTrip(fb);
}

RtcpNackResponder::Clock::duration RtcpNackResponder::resendInterval() const {
  return std::clamp<Clock::duration>(roundTrip_, kMinResendInterval, kMaxResendInterval);
}

void RtcpNackResponder::takeRoundTrip(const RtcpFeedback& fb) {
  uint32_t arrival = static_cast<uint32_t>(ntpNow() >> 16);
  for (const auto& b : fb.reports) {
    if (b.lastSr == 0 || !ringFor(b.ssrc, false)) continue;
    // Arrival minus the echoed time of our sender report minus the time the
    // receiver held it, in 1/65536 s; below zero only through clock steps
    // or a report that lies (which can only make its own answers rarer).
    int64_t units = std::max<int32_t>(0, static_cast<int32_t>(arrival - b.lastSr - b.delaySinceLastSr));
    roundTrip_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(units * 1000000 / 65536));
  }
}

void RtcpNackResponder::answerNack(const RtcpFeedback& fb, MediaContext& ctx, Clock::time_point now) {
  Ring* r = ringFor(fb.mediaSsrc, false);
  if (!r) return;
  if (r->resent.empty()) r->resent.assign(maxPackets_, Resent{});
  const Clock::duration interval = resendInterval();
  for (uint16_t seq : fb.lostSequences) {
    size_t at = seq % maxPackets_;
    const Entry& e = r->entries[at];
    if (e.size == 0 || e.seq != seq) continue;
    Resent& last = r->resent[at];
    if (last.used && last.seq == seq && now - last.at < interval) continue;  // on its way already
    bool sent;
    if (e.frameId != kNoFrame) {
      // The frame must still be held for the external part to be valid.
      if (frames_.empty() || e.frameId < frames_.front().id) continue;
      memcpy(scratch_.data(), e.head, e.size);
      memcpy(scratch_.data() + e.size, e.ext, e.extSize);
      sent = ctx.resendRtp(scratch_.data(), e.size + e.extSize);
    } else {
      sent = ctx.resendRtp(r->storage.data() + at * kPacketSlot, e.size);
    }
    if (!sent) break;  // the budget is spent: later ones would be refused too
    last = Resent{now, seq, true};
    ++retransmitted_;
  }
}

RetransmissionBudget::RetransmissionBudget(Clock::time_point start, Clock::duration window)
    : slot_(std::max<Clock::duration>(window / kSlots, Clock::duration(1))), last_(start) {}

void RetransmissionBudget::advance(uint64_t mediaTotal, Clock::time_point now) {
  if (now < last_) now = last_;
  uint64_t sent = mediaTotal > lastMedia_ ? mediaTotal - lastMedia_ : 0;
  lastMedia_ = mediaTotal;
  int64_t from = slotOf(last_), to = slotOf(now);
  // Slots that come into the window start empty.
  for (int64_t s = std::max(from + 1, to - kSlots + 1); s <= to; ++s) media_[s % kSlots] = resent_[s % kSlots] = 0;
  if (sent > 0 && from == to) {
    media_[to % kSlots] += sent;
  } else if (sent > 0) {
    // Spread over [last_, now]; what falls before the window is gone.
    double span = static_cast<double>((now - last_).count());
    auto sentBy = [&](Clock::time_point t) {
      return static_cast<uint64_t>(static_cast<double>(sent) * static_cast<double>((t - last_).count()) / span + 0.5);
    };
    for (int64_t s = std::max(from, to - kSlots + 1); s <= to; ++s) {
      Clock::time_point begin = std::max(last_, Clock::time_point(s * slot_));
      Clock::time_point end = std::min(now, Clock::time_point((s + 1) * slot_));
      media_[s % kSlots] += sentBy(end) - sentBy(begin);
    }
  }
  last_ = now;
}

bool RetransmissionBudget::take(size_t bytes, uint64_t mediaTotal, Clock::time_point now) {
  advance(mediaTotal, now);
  uint64_t media = 0, resent = 0;
  for (int i = 0; i < kSlots; ++i) {
    media += media_[i];
    resent += resent_[i];
  }
  if (resent + bytes > media) return false;
  resent_[slotOf(last_) % kSlots] += bytes;
  return true;
}

bool parseRtcp(const uint8_t* d, size_t size, std::vector<RtcpFeedback>& out) {
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;
    const uint8_t* p = d + pos;
    if ((p[0] >> 6) != 2) return false;
    size_t len = (size_t(rd16(p + 2)) + 1) * 4;
    if (len > size - pos) return false;
    uint8_t count = p[0] & 0x1f;
    uint8_t pt = p[1];
    uint32_t sender = len >= 8 ? rd32(p + 4) : 0;
    switch (pt) {
      case 200:    // SR: sender info, then report blocks
      case 201: {  // RR: report blocks
        size_t blocks = pt == 200 ? 28 : 8;
        if (blocks + 24 * size_t(count) > len) return false;
        RtcpFeedback fb{RtcpFeedback::Type::ReceiverReport, sender, 0, {}, {}};
        for (size_t off = blocks; off < blocks + 24 * size_t(count); off += 24)
          fb.reports.push_back(RtcpFeedback::ReportBlock{rd32(p + off), rd32(p + off + 16), rd32(p + off + 20)});
        out.push_back(std::move(fb));
        break;
      }
      case 203:  // BYE
        out.push_back(RtcpFeedback{RtcpFeedback::Type::Bye, sender, 0, {}, {}});
        break;
      case 205:  // RTPFB
        if (len < 12) return false;
        if (count == 1) {  // generic NACK: PID + BLP pairs
          RtcpFeedback fb{RtcpFeedback::Type::Nack, sender, rd32(p + 8), {}, {}};
          for (size_t off = 12; off + 4 <= len; off += 4) {
            uint16_t pid = rd16(p + off), blp = rd16(p + off + 2);
            fb.lostSequences.push_back(pid);
            for (int b = 0; b < 16; ++b)
              if (blp & (1u << b)) fb.lostSequences.push_back(static_cast<uint16_t>(pid + b + 1));
          }
          out.push_back(std::move(fb));
        }
        break;
      case 206:  // PSFB
        if (len < 12) return false;
        if (count == 1) {
          out.push_back(RtcpFeedback{RtcpFeedback::Type::Pli, sender, rd32(p + 8), {}, {}});
        } else if (count == 4) {  // FIR: FCI entries of SSRC + seq
          for (size_t off = 12; off + 8 <= len; off += 8)
            out.push_back(RtcpFeedback{RtcpFeedback::Type::Fir, sender, rd32(p + off), {}, {}});
        }
        break;
      default:
        break;
    }
    pos += len;
  }
  return true;
}

}  // namespace vxrtc
