// MPEG-TS demultiplexer of the ingest: cuts datagrams into 188-byte transport
// packets, collects the PES packets of the three fixed PIDs (0x100 H.264,
// 0x101 Opus, 0x102 AV1) and hands every complete access unit with its
// presentation time (90 kHz) to one of three sinks. No program tables are
// read: PIDs and stream ids are fixed on both sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vxrelay {

class TsDemux {
 public:
  // (data, size, PTS) of one access unit; data is valid only during the call.
  using Sink = std::function<void(const uint8_t* data, std::size_t size, int64_t pts)>;

  static constexpr std::size_t kPacketSize = 188;
  static constexpr uint16_t kPidH264 = 0x100;
  static constexpr uint16_t kPidOpus = 0x101;
  static constexpr uint16_t kPidAv1 = 0x102;
  // A PES that grows beyond this without its end is dropped whole.
  static constexpr std::size_t kMaxPesBytes = 16u << 20;

  TsDemux(Sink h264Sink, Sink av1Sink, Sink audioSink);
  ~TsDemux();
  TsDemux(const TsDemux&) = delete;
  TsDemux& operator=(const TsDemux&) = delete;

  // One datagram of any length; packets may be split across datagrams.
  void feed(const uint8_t* bytes, std::size_t length);

  uint64_t videoUnits() const { return vAU.load(std::memory_order_relaxed); }
  uint64_t av1Units() const { return av1TU.load(std::memory_order_relaxed); }
  uint64_t audioFrames() const { return ton.load(std::memory_order_relaxed); }
  uint64_t packets() const { return tsPkt.load(std::memory_order_relaxed); }
  uint64_t continuityErrors() const { return ccErr.load(std::memory_order_relaxed); }

 private:
  enum Slot { kSlotH264 = 0, kSlotAv1 = 1, kSlotOpus = 2, kSlots = 3 };

  void onPacket(const uint8_t* packet);
  void flushPes(int slot);
  void deliverOpus(const uint8_t* payload, std::size_t length, int64_t pts);
  // Scans buf for packets; returns the offset of the unscanned rest.
  std::size_t scan(const uint8_t* buf, std::size_t length);

  Sink h264Sink_, av1Sink_, audioSink_;
  std::atomic<uint64_t> vAU{0};
  std::atomic<uint64_t> av1TU{0};
  std::atomic<uint64_t> ton{0};
  std::atomic<uint64_t> tsPkt{0};
  std::atomic<uint64_t> ccErr{0};
  std::vector<uint8_t> carry_;
  std::vector<uint8_t> pes_[kSlots];
  int cc_[kSlots] = {-1, -1, -1};
  // The last packet of the slot was repeated once already (a second copy
  // with the same counter is legal exactly once).
  bool repeated_[kSlots] = {false, false, false};
  // The slot's PES overflowed kMaxPesBytes; the rest up to the next unit
  // start is skipped.
  bool overflow_[kSlots] = {false, false, false};
};

// Duration of one Opus packet in 48 kHz samples from its TOC byte (and the
// frame count byte of code 3); 0 when the packet is empty or unreadable.
unsigned opusPacketSamples(const uint8_t* packet, std::size_t size);

}  // namespace vxrelay
