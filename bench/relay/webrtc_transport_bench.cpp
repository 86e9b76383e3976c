// Per-packet cost of the fan-out path of the relay's WebRTC transport.
//
// Figures are per RTP packet of 1212..1250 bytes on one core. "frame" is one
// 8 Mbit/s, 60 fps access unit (16.7 kB, 14 packets). The send benchmarks go
// to a UDP socket on loopback that a second thread drains, so they include
// the kernel's receive side.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/udp.h"
#include "relay/webrtc/rtp.h"
#include "relay/webrtc/sendpath.h"
#include "relay/webrtc/srtp.h"

using namespace vxrtc;
using vxnet::Datagram;
using vxnet::SendPath;
using vxnet::SockAddr;
using vxnet::UdpSocket;

namespace {

constexpr size_t kFrameBytes = 8000000 / 8 / 60;

std::vector<uint8_t> accessUnit() {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
  au.resize(kFrameBytes);
  for (size_t i = 5; i < au.size(); ++i) au[i] = static_cast<uint8_t>(i * 31 + 1) | 1;
  return au;
}

void perPacket(benchmark::State& state, int64_t packets) {
  state.SetItemsProcessed(packets);
  state.counters["us_per_packet"] =
      benchmark::Counter(static_cast<double>(packets) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PacketizeH264(benchmark::State& state) {
  auto au = accessUnit();
  auto cfg = std::make_shared<RtpPacketizationConfig>(1, "c", 102, 90000);
  H264RtpPacketizer p(cfg, 1220);
  PacketBatch b;
  int64_t packets = 0;
  for (auto _ : state) {
    b.clear();
    p.packetize(au.data(), au.size(), b);
    packets += b.count();
    benchmark::DoNotOptimize(b.data(0));
  }
  perPacket(state, packets);
}
BENCHMARK(BM_PacketizeH264);

// The transport's sender (AES-NI GCM where the CPU has it), the same with
// EVP only, and libsrtp2.
enum class ProtectWith { Default, AesNi, Evp, Libsrtp };

template <ProtectWith With>
void BM_Protect(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  uint8_t key[16], salt[14];
  RAND_bytes(key, sizeof key);
  RAND_bytes(salt, sizeof salt);
  SrtpSender own;
  LibSrtpSession lib;
  if (With == ProtectWith::Libsrtp)
    lib.init(profile, key, salt, true);
  else
    own.init(profile, key, salt,
             With == ProtectWith::Evp     ? SrtpSender::Engine::Evp
             : With == ProtectWith::AesNi ? SrtpSender::Engine::AesNi
                                          : SrtpSender::Engine::Auto);
  std::vector<uint8_t> plain(1212), buf(1300);
  plain[0] = 0x80;
  plain[1] = 102;
  uint16_t seq = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    memcpy(buf.data(), plain.data(), plain.size());
    buf[2] = seq >> 8;
    buf[3] = seq & 0xff;
    ++seq;
    size_t len = plain.size();
    bool ok = With == ProtectWith::Libsrtp ? lib.protectRtp(buf.data(), len, buf.size())
                                           : own.protect(buf.data(), len, buf.size());
    benchmark::DoNotOptimize(ok);
    ++packets;
  }
  perPacket(state, packets);
  const char* name = With == ProtectWith::Libsrtp ? "libsrtp2 "
                     : With == ProtectWith::Evp   ? "evp "
                     : own.vaes()                 ? "vaes+vpclmulqdq "
                     : own.accelerated()          ? "aes-ni+gcm128 "
                                                  : "evp ";
  state.SetLabel(std::string(name) + srtpProfileName(profile));
}
BENCHMARK(BM_Protect<ProtectWith::Default>)->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm));
BENCHMARK(BM_Protect<ProtectWith::AesNi>)->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm));
BENCHMARK(BM_Protect<ProtectWith::Evp>)->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80))->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm));
BENCHMARK(BM_Protect<ProtectWith::Libsrtp>)->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80))->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm));

// A drained receiver on loopback, or the receiver named by
// VARNIX_BENCH_DEST ("ip port", e.g. across a veth pair; see veth_send.sh).
struct Sink {
  UdpSocket rx, tx;
  std::atomic<bool> run{true};
  std::thread thread;
  SockAddr to;
  Sink() {
    // The sender as the transport opens its socket.
    tx.open(0, "", nullptr);
    vxnet::setSendBuffer(tx.handle(), 8 << 20);
    if (const char* dest = getenv("VARNIX_BENCH_DEST")) {
      std::string d(dest);
      auto sp = d.find(' ');
      if (sp != std::string::npos) {
        if (auto a = SockAddr::parse(d.substr(0, sp), static_cast<uint16_t>(atoi(d.c_str() + sp + 1)))) {
          to = *a;
          thread = std::thread([] {});
          return;
        }
      }
    }
    rx.open(0, "127.0.0.1", nullptr);
    int big = 64 << 20;
    setsockopt(static_cast<int>(rx.handle()), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    to = *SockAddr::parse("127.0.0.1", rx.localPort());
    thread = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      SockAddr from;
      while (run) rx.receive(buf.data(), buf.size(), from, 50);
    });
  }
  ~Sink() {
    run = false;
    thread.join();
  }
};

// One access unit, its H.264 packetizer and random SRTP keys.
struct FrameSource {
  std::vector<uint8_t> au = accessUnit();
  std::shared_ptr<RtpPacketizationConfig> cfg = std::make_shared<RtpPacketizationConfig>(1, "c", 102, 90000);
  H264RtpPacketizer packetizer{cfg, 1220};
  uint8_t key[16], salt[14];
  FrameSource() {
    RAND_bytes(key, sizeof key);
    RAND_bytes(salt, sizeof salt);
  }
};

// Packetize + protect + send of whole frames; range(0) = send path,
// range(1) = SRTP profile, range(2) = 1 for EVP, 0 for libsrtp2.
void BM_FramePath(benchmark::State& state) {
  auto path = static_cast<SendPath>(state.range(0));
  auto profile = static_cast<SrtpProfile>(state.range(1));
  bool evpPath = state.range(2) != 0;
  Sink sink;
  sink.tx.forceSendPath(path);
  FrameSource src;
  auto& au = src.au;
  auto& p = src.packetizer;
  auto& key = src.key;
  auto& salt = src.salt;
  SrtpSender evp;
  LibSrtpSession lib;
  evp.init(profile, key, salt);
  lib.init(profile, key, salt, true);
  PacketBatch b;
  std::vector<Datagram> dg;
  int64_t packets = 0, sent = 0;
  for (auto _ : state) {
    b.clear();
    p.packetize(au.data(), au.size(), b);
    dg.clear();
    for (size_t i = 0; i < b.count(); ++i) {
      size_t len = b.size(i);
      if (evpPath)
        evp.protect(b.data(i), len, kPacketSlot);
      else
        lib.protectRtp(b.data(i), len, kPacketSlot);
      dg.push_back(Datagram{b.data(i), len});
    }
    sent += sink.tx.sendBatch(sink.to, dg.data(), dg.size());
    packets += b.count();
  }
  perPacket(state, packets);
  state.counters["sent_fraction"] = packets ? static_cast<double>(sent) / packets : 0;
  state.SetLabel(std::string(vxnet::sendPathName(sink.tx.sendPath())) + " " + (evpPath ? "transport " : "libsrtp2 ") +
                 srtpProfileName(profile));
}
BENCHMARK(BM_FramePath)
    ->ArgsProduct({{static_cast<int>(SendPath::Gso), static_cast<int>(SendPath::Mmsg), static_cast<int>(SendPath::Sendto)},
                   {static_cast<int>(SrtpProfile::AeadAes128Gcm), static_cast<int>(SrtpProfile::Aes128CmSha1_80)},
                   {1}})
    ->Args({static_cast<int>(SendPath::Gso), static_cast<int>(SrtpProfile::AeadAes128Gcm), 0})
    ->Args({static_cast<int>(SendPath::Gso), static_cast<int>(SrtpProfile::Aes128CmSha1_80), 0});

// A session's send path from the packetized frame on (SRTP with the
// transport's GCM, batched send): range(0) = 0 straight to the viewer, 1
// through a TURN server (ChannelData framing on the same socket).
void BM_SessionSend(benchmark::State& state) {
  bool turn = state.range(0) != 0;
  Sink sink;
  FrameSource src;
  MediaSendPath send(sink.tx);
  std::string err;
  if (!send.start(SrtpProfile::AeadAes128Gcm, src.key, src.salt, src.key, src.salt, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  send.setDestination(sink.to, turn ? 0x4000 : 0);
  PacketBatch b;
  uint64_t dropState = 1;
  int64_t packets = 0, sent = 0;
  for (auto _ : state) {
    b.clear();
    src.packetizer.packetize(src.au.data(), src.au.size(), b);
    auto r = send.sendFrame(b, 0.0, dropState);
    sent += static_cast<int64_t>(r.packets);
    packets += b.count();
  }
  perPacket(state, packets);
  state.counters["sent_fraction"] = packets ? static_cast<double>(sent) / packets : 0;
  state.SetLabel(std::string(vxnet::sendPathName(sink.tx.sendPath())) + (turn ? " through TURN" : " direct"));
}
BENCHMARK(BM_SessionSend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
