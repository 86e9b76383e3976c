// Fan-out through whole peer connections: N receive-only viewers (made of
// the transport's own STUN builder and an OpenSSL DTLS client) connect to
// one transport; each 8 Mbit/s, 60 fps access unit then goes to every
// viewer's track. Prints the sending thread's CPU time per packet, the
// viewers per core that follow from it, and the time from the start of a
// unit's fan-out to its last packet handed to the kernel (p50, p99).
// Usage: bench_webrtc_fanout [viewers] [seconds]
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "relay/webrtc/peer.h"
#include "relay/webrtc/test_dtls_client.h"
#include "bench/relay/load_viewer.h"

using namespace vxrtc;
using vxnet::SockAddr;
using vxnet::UdpSocket;
using namespace std::chrono_literals;

namespace {

using vxbench::threadCpuUs;

// Joins both ends of one connection: the peer connection, track and RTP config on the sending
// side, and the UDP socket that plays the remote viewer. The track callback captures this, so a
// Viewer must stay at one address; main holds each in a unique_ptr.
struct Viewer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Track> video;
  std::shared_ptr<RtpPacketizationConfig> cfg;
  UdpSocket sock;
  SockAddr server;
  std::string ufrag, pwd;

  bool connect(const std::shared_ptr<Transport>& t, const std::shared_ptr<Certificate>& cert) {
    std::string err;
    Configuration c;
    c.hostAddresses = {"127.0.0.1"};
    pc = PeerConnection::create(t, c, &err);
    if (!pc) return false;
    // Set before the offer is applied, so a track announced from then on is caught. The send loop
    // dereferences both cfg and video, which are filled only here.
    pc->onTrack([this](std::shared_ptr<Track> tr) {
      cfg = std::make_shared<RtpPacketizationConfig>(0x56525856u, "varnix-video", 102, 90000);
      auto h = std::make_shared<H264RtpPacketizer>(cfg, 1220);
      h->addToChain(std::make_shared<RtcpSrReporter>(cfg));
      h->addToChain(std::make_shared<RtcpNackResponder>(512));
      tr->setMediaHandler(h);
      video = tr;
    });
    // The ufrag must equal the "load" passed to connectLoadViewer, and the fingerprint must be
    // that of the certificate its DTLS client uses. Payload type 102 and clock 90000 match the RTP
    // config above.
    std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:load\r\na=ice-pwd:loadclientpasswordloadcl\r\na=fingerprint:sha-256 " +
        cert->fingerprint().value +
        "\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 packetization-mode=1\r\n";
    if (!pc->setRemoteDescription(offer, &err)) return false;
    auto answer = pc->localDescription();
    if (!answer) return false;
    ufrag = vxbench::sdpField(*answer, "a=ice-ufrag:(\\S+)");
    pwd = vxbench::sdpField(*answer, "a=ice-pwd:(\\S+)");
    server = *SockAddr::parse("127.0.0.1", t->port());
    if (!sock.open(0, "127.0.0.1", &err)) return false;
    if (!vxbench::connectLoadViewer(sock, server, ufrag, "load", pwd, cert)) return false;
    // The client can finish DTLS before the peer connection reports its new state, so this polls
    // for up to 200 x 5 ms, one second.
    for (int i = 0; i < 200 && pc->state() != PeerConnection::State::Connected; ++i) std::this_thread::sleep_for(5ms);
    return pc->state() == PeerConnection::State::Connected;
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t viewers = argc > 1 ? std::stoul(argv[1]) : 50;
  double seconds = argc > 2 ? std::stod(argv[2]) : 5;
  std::string err;
  auto transport = Transport::open(Transport::Options{0, ""}, &err);
  auto cert = Certificate::generate("load", &err);
  if (!transport || !cert) {
    fprintf(stderr, "setup: %s\n", err.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Viewer>> vs;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < viewers; ++i) {
    auto v = std::make_unique<Viewer>();
    if (!v->connect(transport, cert)) {
      fprintf(stderr, "viewer %zu did not connect\n", i);
      return 1;
    }
    vs.push_back(std::move(v));
  }
  double connectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  // Drain the viewers' sockets.
  std::atomic<bool> run{true};
  // Reads vs without a lock, so the vector must not change until the join.
  std::thread drain([&] {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < vs.size(); ++i) {
      epoll_event e{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, static_cast<int>(vs[i]->sock.handle()), &e);
    }
    std::vector<uint8_t> buf(65536);
    epoll_event evs[64];
    while (run) {
      // The 50 ms timeout lets the thread notice a cleared run flag even when no packets arrive.
      int n = epoll_wait(ep, evs, 64, 50);
      for (int k = 0; k < n; ++k)
        while (recv(static_cast<int>(vs[evs[k].data.u64]->sock.handle()), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    }
    close(ep);
  });

  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
  // 8,000,000 / 8 / 60 gives 16,666 bytes per unit, start code included.
  au.resize(8000000 / 8 / 60);
  // Setting the low bit keeps every filler byte non-zero, so no false start code can split the
  // unit: i = 5 gives 156, stored as 157.
  for (size_t i = 5; i < au.size(); ++i) au[i] = static_cast<uint8_t>(i * 31 + 1) | 1;
  std::vector<double> latency;
  double cpu = 0;
  uint64_t packets = 0;
  size_t frames = static_cast<size_t>(seconds * 60);
  auto start = std::chrono::steady_clock::now();
  for (size_t f = 0; f < frames; ++f) {
    // Deadlines count from start, so oversleeping in one frame does not delay later ones. A
    // fan-out that overruns its slot makes the next one begin at once.
    std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * f));
    auto w0 = std::chrono::steady_clock::now();
    double c0 = threadCpuUs();
    for (auto& v : vs) {
      // 90000 / 60 is 1500 ticks per frame. The packetizer shares this config, so the timestamp
      // must be set before send.
      v->cfg->timestamp = v->cfg->startTimestamp + static_cast<uint32_t>(1500 * f);
      v->video->send(au.data(), au.size());
    }
    cpu += threadCpuUs() - c0;
    latency.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count());
  }
  run = false;
  drain.join();
  for (auto& v : vs) packets += v->video->stats().packetsSent;
  std::sort(latency.begin(), latency.end());
  double perPacket = cpu / std::max<uint64_t>(packets, 1);
  // Packets per viewer per unit, times 60, times the CPU cost of each. At 14 packets and 1 us
  // apiece that is 840 us per second, or about 1190 viewers per core.
  double perViewerPerSecond = perPacket * packets / frames / vs.size() * 60;
  printf("viewers=%zu frames=%zu packets=%llu connect_ms_per_viewer=%.2f\n", vs.size(), frames,
         (unsigned long long)packets, connectMs / vs.size());
  printf("cpu_us_per_packet=%.2f viewers_per_core=%.0f\n", perPacket, 1e6 / perViewerPerSecond);
  // With 300 sorted samples, p50 reads index 150 and p99 index 297.
  printf("fanout_latency_us p50=%.0f p99=%.0f (unit arrival to last packet handed to the kernel)\n",
         latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
  printf("send_path=%s kernel_dropped=%llu\n", vxnet::sendPathName(transport->socket().sendPath()),
         (unsigned long long)transport->socket().droppedDatagrams());
  return 0;
}
