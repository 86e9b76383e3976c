/*
 * Turns a byte stream into timed access units. Bytes pass from feed through scan to onPacket,
 * which gathers payloads per slot; flushPes then checks a gathered PES and calls a video sink, or
 * deliverOpus for audio. Sinks run inside the feed call, on buffers reused afterwards. Counters
 * are relaxed atomics, while the carry and slot state have no lock, so feed calls must not
 * overlap.
 */
#include "relay/tsdemux.h"

#include <cstring>
#include <utility>

namespace vxrelay {

namespace {

constexpr uint8_t kSync = 0x47;
constexpr int64_t kPtsMask = (int64_t{1} << 33) - 1;

// The results index the per-slot arrays and must match the Slot enum; -1 marks a PID that is
// counted but otherwise ignored.
int slotOf(uint16_t pid) {
  switch (pid) {
    case TsDemux::kPidH264: return 0;
    case TsDemux::kPidAv1: return 1;
    case TsDemux::kPidOpus: return 2;
    default: return -1;
  }
}

// The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits shifted out.
// For 9000, the last two bytes 0x46 and 0x51 give 70 * 128 + 40.
int64_t readPts(const uint8_t* p) {
  return (int64_t{static_cast<uint8_t>((p[0] >> 1) & 0x07)} << 30) | (int64_t{p[1]} << 22) |
         (int64_t{static_cast<uint8_t>(p[2] >> 1)} << 15) | (int64_t{p[3]} << 7) | (p[4] >> 1);
}

}  // namespace

unsigned opusPacketSamples(const uint8_t* packet, std::size_t size) {
  if (size == 0) return 0;
  unsigned config = packet[0] >> 3;
  unsigned frameSamples;
  if (config < 12) {
    static const unsigned silk[4] = {480, 960, 1920, 2880};
    frameSamples = silk[config & 3];
  } else if (config < 16) {
    frameSamples = (config & 1) ? 960 : 480;
  } else {
    static const unsigned celt[4] = {120, 240, 480, 960};
    frameSamples = celt[config & 3];
  }
  unsigned frames;
  switch (packet[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (size < 2) return 0;
      // With 0x9B 0x05, config 19 selects 960 samples and the count is 5, giving 4800.
      frames = packet[1] & 0x3F;
      break;
  }
  return frames * frameSamples;
}

TsDemux::TsDemux(Sink h264Sink, Sink av1Sink, Sink audioSink)
    : h264Sink_(std::move(h264Sink)), av1Sink_(std::move(av1Sink)), audioSink_(std::move(audioSink)) {}

TsDemux::~TsDemux() = default;

std::size_t TsDemux::scan(const uint8_t* buf, std::size_t length) {
  std::size_t i = 0;
  while (length - i >= kPacketSize) {
    if (buf[i] == kSync) {
      onPacket(buf + i);
      i += kPacketSize;
    } else {
      ++i;
    }
  }
  return i;
}

void TsDemux::feed(const uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  // With nothing carried over, packets are parsed in place and only the tail is copied: 1000
  // aligned bytes hold five packets and leave 60.
  if (carry_.empty()) {
    std::size_t rest = scan(bytes, length);
    carry_.assign(bytes + rest, bytes + length);
    return;
  }
  carry_.insert(carry_.end(), bytes, bytes + length);
  std::size_t rest = scan(carry_.data(), carry_.size());
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(rest));
}

void TsDemux::onPacket(const uint8_t* p) {
  tsPkt.fetch_add(1, std::memory_order_relaxed);
  uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  int slot = slotOf(pid);
  if (slot < 0) return;
  // Leaving before the counter check keeps payload-less packets out of the continuity state.
  if (!(p[3] & 0x10)) return;  // no payload
  std::size_t offset = 4;
  if (p[3] & 0x20) {
    unsigned afLength = p[4];
    if (afLength > 182) return;
    offset = 5 + afLength;
  }
  int counter = p[3] & 0x0F;
  int last = cc_[slot];
  if (last != -1 && counter == last) {
    // A duplicate packet carries the same payload again: legal once, and
    // never appended a second time.
    if (repeated_[slot]) ccErr.fetch_add(1, std::memory_order_relaxed);
    repeated_[slot] = true;
    return;
  }
  if (last != -1 && counter != ((last + 1) & 0x0F)) ccErr.fetch_add(1, std::memory_order_relaxed);
  cc_[slot] = counter;
  repeated_[slot] = false;

  std::vector<uint8_t>& buf = pes_[slot];
  if (p[1] & 0x40) {
    // A unit start also ends the previous PES, so that one must go out before the buffer is
    // reused.
    flushPes(slot);
    buf.clear();
    overflow_[slot] = false;
  }
  if (overflow_[slot]) return;
  std::size_t n = kPacketSize - offset;
  if (buf.size() + n > kMaxPesBytes) {
    buf.clear();
    overflow_[slot] = true;
    return;
  }
  buf.insert(buf.end(), p + offset, p + kPacketSize);
  // Opus with a stated PES length goes out as soon as it is complete, without waiting for the next
  // start. The length excludes the first 6 bytes.
  if (slot == kSlotOpus && buf.size() >= 6) {
    std::size_t pesLength = (std::size_t{buf[4]} << 8) | buf[5];
    if (pesLength != 0 && buf.size() >= pesLength + 6) flushPes(slot);
  }
}

void TsDemux::flushPes(int slot) {
  std::vector<uint8_t>& buf = pes_[slot];
  if (buf.size() <= 8 || buf[0] != 0 || buf[1] != 0 || buf[2] != 1) {
    buf.clear();
    return;
  }
  std::size_t headerLength = buf[8];
  // A PES whose header leaves no payload is dropped too.
  if (9 + headerLength >= buf.size()) {
    buf.clear();
    return;
  }
  int64_t pts = 0;
  if ((buf[7] & 0x80) && headerLength >= 5) pts = readPts(buf.data() + 9);
  const uint8_t streamId = buf[3];
  const uint8_t* payload = buf.data() + 9 + headerLength;
  std::size_t payloadLength = buf.size() - 9 - headerLength;

  if (slot == kSlotOpus) {
    if (streamId == 0xBD) {
      std::size_t pesLength = (std::size_t{buf[4]} << 8) | buf[5];
      // Cuts off stuffing after the PES: length 13 with a 5-byte optional header leaves 13 - 3 - 5
      // = 5 payload bytes.
      if (pesLength > 3 && pesLength >= 3 + headerLength && pesLength - 3 - headerLength < payloadLength)
        payloadLength = pesLength - 3 - headerLength;
      deliverOpus(payload, payloadLength, pts);
    }
  } else if (streamId == 0xE0) {
    if (slot == kSlotAv1) {
      av1TU.fetch_add(1, std::memory_order_relaxed);
      if (av1Sink_) av1Sink_(payload, payloadLength, pts);
    } else {
      vAU.fetch_add(1, std::memory_order_relaxed);
      if (h264Sink_) h264Sink_(payload, payloadLength, pts);
    }
  }
  buf.clear();
}

// The payload holds one or more Opus access units, each behind its control
// header: 0x7F, a byte of 0xE0 or more whose bits 4, 3 and 2 flag a start
// trim, an end trim and a control extension, au_size (0xFF bytes adding 255
// each, then one final byte), the two trim fields (2 bytes each) and the
// extension (a length byte and that many bytes) when flagged, then au_size
// bytes of Opus packet. The units after the first get the PES time plus the
// duration of the units before them.
void TsDemux::deliverOpus(const uint8_t* payload, std::size_t length, int64_t pts) {
  std::size_t pos = 0;
  int64_t offset = 0;
  // A unit needs two header bytes and at least one size byte. Since pos never passes length, the
  // unsigned subtraction cannot wrap.
  while (length - pos > 2) {
    if (payload[pos] != 0x7F || payload[pos + 1] < 0xE0) return;
    const uint8_t flags = payload[pos + 1];
    pos += 2;
    std::size_t auSize = 0;
    // A size of 260 arrives as 0xFF 0x05; a multiple of 255 ends with a zero byte.
    for (;;) {
      if (pos >= length) return;
      uint8_t b = payload[pos++];
      auSize += b;
      if (b != 0xFF) break;
    }
    std::size_t skip = 0;
    if (flags & 0x10) skip += 2;
    if (flags & 0x08) skip += 2;
    if (length - pos < skip) return;
    pos += skip;
    if (flags & 0x04) {
      if (pos >= length) return;
      std::size_t extension = payload[pos];
      if (length - pos < 1 + extension) return;
      pos += 1 + extension;
    }
    if (length - pos < auSize) return;
    ton.fetch_add(1, std::memory_order_relaxed);
    if (audioSink_) audioSink_(payload + pos, auSize, (pts + offset) & kPtsMask);
    // Multiplying first keeps the division exact: 960 samples become 1800 ticks, 120 become 225.
    offset += int64_t{opusPacketSamples(payload + pos, auSize)} * 15 / 8;  // 48 kHz to 90 kHz
    pos += auSize;
  }
}

}  // namespace vxrelay
