#include "relay/tsdemux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vxrelay::TsDemux;

namespace {

using Bytes = std::vector<uint8_t>;

struct Unit {
  std::string sink;
  Bytes data;
  int64_t pts;
};

// A demultiplexer whose sinks record what they get.
struct Recorder {
  std::vector<Unit> units;
  TsDemux demux{[this](const uint8_t* d, size_t n, int64_t p) { units.push_back({"h264", Bytes(d, d + n), p}); },
                [this](const uint8_t* d, size_t n, int64_t p) { units.push_back({"av1", Bytes(d, d + n), p}); },
                [this](const uint8_t* d, size_t n, int64_t p) { units.push_back({"opus", Bytes(d, d + n), p}); }};
  void feed(const Bytes& b) { demux.feed(b.data(), b.size()); }
};

Bytes pesHeader(uint8_t streamId, size_t payloadLength, bool withLength, int64_t pts = -1) {
  Bytes h = {0x00, 0x00, 0x01, streamId, 0, 0, 0x80, 0x00, 0x00};
  if (pts >= 0) {
    h[7] = 0x80;
    h[8] = 5;
    h.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    h.push_back(static_cast<uint8_t>(pts >> 22));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
    h.push_back(static_cast<uint8_t>(pts >> 7));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)));
  }
  if (withLength) {
    size_t len = h.size() - 6 + payloadLength;
    h[4] = static_cast<uint8_t>(len >> 8);
    h[5] = static_cast<uint8_t>(len);
  }
  return h;
}

Bytes pes(uint8_t streamId, const Bytes& payload, int64_t pts = -1, bool withLength = false) {
  Bytes b = pesHeader(streamId, payload.size(), withLength, pts);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Cuts a PES into transport packets; short tails are padded with an
// adaptation field of the needed length, as muxers do.
struct Muxer {
  int cc[0x2000] = {};
  Bytes packets(uint16_t pid, const Bytes& data) {
    Bytes out;
    size_t pos = 0;
    bool first = true;
    while (pos < data.size() || first) {
      size_t left = data.size() - pos;
      Bytes p = {0x47, static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid),
                 static_cast<uint8_t>(0x10 | (cc[pid]++ & 0x0F))};
      if (left < 184) {
        p[3] |= 0x20;
        size_t af = 183 - left;
        p.push_back(static_cast<uint8_t>(af));
        if (af > 0) {
          p.push_back(0x00);
          p.insert(p.end(), af - 1, 0xFF);
        }
      }
      size_t n = 188 - p.size();
      p.insert(p.end(), data.begin() + pos, data.begin() + pos + n);
      pos += n;
      first = false;
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
};

Bytes opusUnit(const Bytes& frame, uint8_t flags = 0xE0, const Bytes& extra = {}) {
  Bytes u = {0x7F, flags};
  size_t n = frame.size();
  while (n >= 255) {
    u.push_back(0xFF);
    n -= 255;
  }
  u.push_back(static_cast<uint8_t>(n));
  u.insert(u.end(), extra.begin(), extra.end());
  u.insert(u.end(), frame.begin(), frame.end());
  return u;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TEST(TsDemux, PacketsAreFoundWhateverTheDatagramBoundaries) {
  Muxer mux;
  Bytes au1 = concat({{0, 0, 0, 1, 0x65}, filled(600, 1)});
  Bytes au2 = concat({{0, 0, 0, 1, 0x41}, filled(500, 2)});
  Bytes stream = concat({mux.packets(0x100, pes(0xE0, au1, 9000)), mux.packets(0x100, pes(0xE0, au2, 12000))});
  ASSERT_EQ(stream.size(), 7u * 188);

  Recorder whole;
  whole.feed(stream);
  Recorder split;
  split.feed(Bytes(stream.begin(), stream.begin() + 1000));
  split.feed(Bytes(stream.begin() + 1000, stream.end()));
  Recorder garbage;
  garbage.feed(concat({{0x01, 0x02, 0x03, 0x04, 0x05}, stream}));

  for (Recorder* r : {&whole, &split, &garbage}) {
    EXPECT_EQ(r->demux.packets(), 7u);
    // The first unit is complete once the second begins; the second waits
    // for a unit that never comes.
    ASSERT_EQ(r->units.size(), 1u);
    EXPECT_EQ(r->units[0].sink, "h264");
    EXPECT_EQ(r->units[0].data, au1);
    EXPECT_EQ(r->units[0].pts, 9000);
    EXPECT_EQ(r->demux.videoUnits(), 1u);
    EXPECT_EQ(r->demux.continuityErrors(), 0u);
  }
}

TEST(TsDemux, PtsIsReadOverAll33BitsAndIsZeroWithoutOne) {
  Muxer mux;
  Recorder r;
  r.feed(mux.packets(0x102, pes(0xE0, {0x12, 0x00, 0x0A, 0x00}, 0x1FFFFFFFFLL)));
  r.feed(mux.packets(0x102, pes(0xE0, {0x12, 0x00, 0x32, 0x00})));
  r.feed(mux.packets(0x102, pes(0xE0, {0x12, 0x00}, 5)));
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[0].sink, "av1");
  EXPECT_EQ(r.units[0].pts, 0x1FFFFFFFFLL);
  EXPECT_EQ(r.units[1].pts, 0);
  EXPECT_EQ(r.demux.av1Units(), 2u);
}

TEST(TsDemux, WrongStreamIdsAndBrokenPesAreDiscarded) {
  struct Case {
    uint16_t pid;
    Bytes pes;
  } cases[] = {
      {0x100, pes(0xE1, filled(50, 3), 100)},                        // not the video stream id
      {0x102, pes(0xBD, filled(50, 3), 100)},                        // private stream on the AV1 PID
      {0x101, pes(0xE0, opusUnit(filled(20, 4)), 100, true)},        // video id on the Opus PID
      {0x100, concat({{0x00, 0x00, 0x02, 0xE0}, filled(40, 5)})},    // no start code
      {0x100, {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x80, 0x80, 0xF0, 1}},  // header longer than the data
      {0x101, pes(0xBD, {0x7F, 0xD0, 0x01, 0x55}, 100, true)},       // control header flags below 0xE0
      {0x101, pes(0xBD, {0x7F, 0xE0, 0xFF, 0x05, 0x01}, 100, true)}, // au_size larger than the payload
  };
  for (const Case& c : cases) {
    Muxer mux;
    Recorder r;
    r.feed(mux.packets(c.pid, c.pes));
    r.feed(mux.packets(c.pid, pes(c.pid == 0x101 ? 0xBD : 0xE0, {0x00})));  // ends the unit before
    EXPECT_TRUE(r.units.empty()) << "pid " << c.pid;
  }
}

TEST(TsDemux, AdaptationFieldsOfEveryLengthAndOversizedOnes) {
  for (int af = 0; af <= 183; ++af) {
    Recorder r;
    Bytes p = {0x47, 0x41, 0x00, 0x3F, static_cast<uint8_t>(af)};  // counter 15, then 0
    if (af > 0) {
      p.push_back(0x00);
      p.insert(p.end(), static_cast<size_t>(af - 1), 0xFF);
    }
    Bytes payload = pes(0xE0, filled(188, 9), 3000);
    payload.resize(188 - p.size());
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188);
    r.feed(p);
    r.feed(Muxer().packets(0x100, pes(0xE0, {0x00})));
    EXPECT_EQ(r.demux.packets(), 2u);
    if (af == 183) {
      EXPECT_TRUE(r.units.empty());  // no room for a payload: dropped
      continue;
    }
    // The PES header needs 14 bytes; shorter payloads are unusable PES.
    if (188 - 5 - af > 14) {
      ASSERT_EQ(r.units.size(), 1u) << af;
      EXPECT_EQ(r.units[0].data, Bytes(payload.begin() + 14, payload.end())) << af;
    } else {
      EXPECT_TRUE(r.units.empty()) << af;
    }
  }
}

TEST(TsDemux, ContinuityCountersAndRepeatedPackets) {
  auto packet = [](uint16_t pid, int cc, bool start, uint8_t fill) {
    Bytes p = {0x47, static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid),
               static_cast<uint8_t>(0x10 | cc)};
    if (start) {
      Bytes h = pesHeader(0xE0, 0, false, 1000);
      p.insert(p.end(), h.begin(), h.end());
    }
    p.resize(188, fill);
    return p;
  };
  struct Case {
    std::vector<int> counters;
    uint64_t errors;
    size_t bodyPackets;  // packets appended after the first
  } cases[] = {
      {{3, 4, 5}, 0, 2},
      {{3, 4, 6}, 1, 2},     // one lost packet
      {{15, 0, 1}, 0, 2},    // wrap-around
      {{3, 3, 4}, 0, 1},     // a repeated packet is legal once and used once
      {{3, 3, 3, 4}, 1, 1},  // a second repetition is an error
      {{7}, 0, 0},           // a PID's first packet never counts
  };
  for (const Case& c : cases) {
    Recorder r;
    for (size_t i = 0; i < c.counters.size(); ++i) r.feed(packet(0x100, c.counters[i], i == 0, static_cast<uint8_t>(i)));
    r.feed(packet(0x100, (c.counters.back() + 1) & 15, true, 0xEE));
    EXPECT_EQ(r.demux.continuityErrors(), c.errors);
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].data.size(), (188 - 4 - 14) + c.bodyPackets * 184);
  }
}

TEST(TsDemux, PacketsOfOtherPidsOrWithoutPayloadAreOnlyCounted) {
  Recorder r;
  Bytes noPayload = {0x47, 0x41, 0x00, 0x20, 183};
  noPayload.resize(188, 0xFF);
  r.feed(noPayload);
  r.feed(Muxer().packets(0x1FFF, pes(0xE0, filled(100, 1))));
  r.feed(Muxer().packets(0x0, filled(100, 1)));
  EXPECT_EQ(r.demux.packets(), 3u);
  EXPECT_TRUE(r.units.empty());
  EXPECT_EQ(r.demux.continuityErrors(), 0u);
}

TEST(TsDemux, OpusSizeField) {
  Muxer mux;
  Recorder r;
  r.feed(mux.packets(0x101, pes(0xBD, {0x7F, 0xE0, 0x01, 0xAB}, 1800, true)));
  Bytes big = filled(260, 3);
  r.feed(mux.packets(0x101, pes(0xBD, opusUnit(big), 3600, true)));
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[0].data, Bytes{0xAB});
  EXPECT_EQ(r.units[0].pts, 1800);
  EXPECT_EQ(r.units[1].data, big);
  EXPECT_EQ(r.demux.audioFrames(), 2u);
}

TEST(TsDemux, OpusWithoutPesLengthWaitsForTheNextPes) {
  Muxer mux;
  Recorder r;
  Bytes frame = {0xF8, 0x01, 0x02};
  r.feed(mux.packets(0x101, pes(0xBD, opusUnit(frame), 1800, false)));
  EXPECT_TRUE(r.units.empty());
  r.feed(mux.packets(0x101, pes(0xBD, opusUnit(frame), 3600, false)));
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].pts, 1800);
}

// Several Opus units in one PES (the muxer's default packing): every unit is
// delivered, each with the time of the units before it added.
TEST(TsDemux, EveryOpusUnitOfAPesIsDelivered) {
  Bytes f20 = concat({{0xF8}, filled(80, 1)});  // CELT FB 20 ms: 960 samples
  Bytes f10 = concat({{0xF0}, filled(40, 2)});  // CELT FB 10 ms: 480 samples
  Bytes f60 = {0x18, 0x33};                      // SILK 60 ms: 2880 samples
  Bytes code3 = {0xFB, 0x03, 0x11};              // code 3, three 20 ms frames: 2880 samples
  Muxer mux;
  Recorder r;
  r.feed(mux.packets(0x101, pes(0xBD, concat({opusUnit(f20), opusUnit(f10), opusUnit(f60), opusUnit(code3), opusUnit(f20)}),
                                90000, true)));
  ASSERT_EQ(r.units.size(), 5u);
  EXPECT_EQ(r.demux.audioFrames(), 5u);
  const int64_t expected[] = {90000, 90000 + 1800, 90000 + 2700, 90000 + 8100, 90000 + 13500};
  const Bytes* frames[] = {&f20, &f10, &f60, &code3, &f20};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.units[i].data, *frames[i]) << i;
    EXPECT_EQ(r.units[i].pts, expected[i]) << i;
  }
}

// The trim and extension fields of the control header come between the size
// and the Opus packet; the muxer sets a start trim on its first unit.
TEST(TsDemux, OpusTrimAndExtensionFieldsAreSkipped) {
  Bytes frame = concat({{0xF8}, filled(300, 5)});
  struct Case {
    uint8_t flags;
    Bytes extra;
  } cases[] = {
      {0xF0, {0x01, 0x38}},                          // start trim 312
      {0xE8, {0x00, 0x20}},                          // end trim
      {0xF8, {0x01, 0x38, 0x00, 0x20}},              // both trims
      {0xE4, {0x03, 0xAA, 0xBB, 0xCC}},              // extension of 3 bytes
      {0xFC, {0x01, 0x38, 0x00, 0x20, 0x01, 0x99}},  // all three
  };
  for (const Case& c : cases) {
    Muxer mux;
    Recorder r;
    r.feed(mux.packets(0x101, pes(0xBD, concat({opusUnit(frame, c.flags, c.extra), opusUnit(frame)}), 0, true)));
    ASSERT_EQ(r.units.size(), 2u) << int(c.flags);
    EXPECT_EQ(r.units[0].data, frame) << int(c.flags);
    EXPECT_EQ(r.units[1].data, frame) << int(c.flags);
    EXPECT_EQ(r.units[1].pts, 1800);
  }
}

TEST(TsDemux, OpusPesLengthBoundsThePayload) {
  // PES length covering one unit; the rest of the packet is stuffing that
  // must not be read as a second unit.
  Muxer mux;
  Recorder r;
  Bytes unit = opusUnit({0xF8, 0x01});
  Bytes p = pes(0xBD, unit, 1800, true);
  Bytes stuffed = concat({p, {0x7F, 0xE0, 0x01, 0x02}});
  // Fill one packet completely so no adaptation field bounds it.
  stuffed.resize(184, 0x7F);
  r.feed(mux.packets(0x101, stuffed));
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].data, (Bytes{0xF8, 0x01}));
}

TEST(TsDemux, AnEndlessPesIsDroppedAndTheNextOneDelivered) {
  Muxer mux;
  Recorder r;
  Bytes first = mux.packets(0x100, pes(0xE0, filled(200, 1), 100));
  r.feed(first);
  Bytes body(188, 0);
  for (size_t i = 0; i < TsDemux::kMaxPesBytes / 184 + 2; ++i) {
    body = {0x47, 0x01, 0x00, static_cast<uint8_t>(0x10 | (mux.cc[0x100]++ & 15))};
    body.resize(188, 0x33);
    r.feed(body);
  }
  Bytes good = concat({{0, 0, 1, 0x65}, filled(100, 2)});
  r.feed(mux.packets(0x100, pes(0xE0, good, 200)));
  r.feed(mux.packets(0x100, pes(0xE0, {0x00}, 300)));
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].data, good);
}

TEST(TsDemux, OpusPacketDurations) {
  struct Case {
    Bytes packet;
    unsigned samples;
  } cases[] = {
      {{0x00}, 480},    {{0x08}, 960},        {{0x10}, 1920},       {{0x18}, 2880},  // SILK 10..60 ms
      {{0x60}, 480},    {{0x68}, 960},                                               // Hybrid
      {{0x80}, 120},    {{0x88}, 240},        {{0x90}, 480},        {{0x98}, 960},   // CELT 2.5..20 ms
      {{0x99}, 1920},   {{0x9A}, 1920},       {{0x9B, 0x05}, 4800},                  // codes 1..3
      {{0x9B}, 0},      {{}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vxrelay::opusPacketSamples(c.packet.data(), c.packet.size()), c.samples) << int(c.packet.empty() ? -1 : c.packet[0]);
}
