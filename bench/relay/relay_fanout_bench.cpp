// The relay's media fan-out end to end inside one process: a RelayCore with
// its WHEP endpoint, N receive-only load viewers that POST a WHEP offer over
// HTTP and then connect with the transport's own STUN builder and an OpenSSL
// DTLS client, and 8 Mbit/s, 60 fps H.264 access units pushed into the core
// as the ingest would. The viewers' sockets live in another network
// namespace across a veth pair when VARNIX_BENCH_NETNS names one (see
// veth_relay.sh); otherwise on loopback.
//
// Prints: WHEP POST time (p50, max), fan-out CPU per packet (process CPU
// minus the load client's drain threads; veth receive work that the kernel
// runs in the sender's context is included), viewers per core that follow,
// and the added latency from a unit's arrival in the core to its last RTP
// packet handed to the kernel (p50, p99).
// Usage: bench_relay_fanout [viewers] [seconds] [fan-out threads, 0 = auto]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relaycore.h"
#include "relay/relaylog.h"
#include "relay/whep.h"
#include "relay/webrtc/peer.h"
#include "relay/webrtc/test_dtls_client.h"
#include "bench/relay/load_viewer.h"

using namespace vxrtc;
using vxnet::SockAddr;
using vxnet::UdpSocket;
using namespace std::chrono_literals;

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using vxbench::processCpuUs;
using vxbench::threadCpuUs;

// One HTTP/1.1 request on loopback; returns the body ("" on failure).
std::string httpPost(uint16_t port, const std::string& path, const std::string& body, int& status) {
  status = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  if (resp.size() > 12) status = std::atoi(resp.c_str() + 9);
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

struct Viewer {
  UdpSocket sock;
  SockAddr server;
  double postMs = 0;

  // The socket is already open (in the viewers' namespace).
  bool connect(uint16_t whepPort, uint16_t icePort, const std::string& serverIp,
               const std::shared_ptr<Certificate>& cert, int index) {
    std::string err;
    std::string ufrag = "load" + std::to_string(index);
    std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:loadclientpasswordloadcl\r\na=fingerprint:sha-256 " +
        cert->fingerprint().value +
        "\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 packetization-mode=1\r\n";
    int status = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = httpPost(whepPort, "/live/whep", offer, status);
    postMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (status != 201) {
      fprintf(stderr, "WHEP status %d\n", status);
      return false;
    }
    std::string rufrag = vxbench::sdpField(answer, "a=ice-ufrag:(\\S+)");
    std::string pwd = vxbench::sdpField(answer, "a=ice-pwd:(\\S+)");
    server = *SockAddr::parse(serverIp, icePort);
    return vxbench::connectLoadViewer(sock, server, rufrag, ufrag, pwd, cert);
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t viewers = argc > 1 ? std::stoul(argv[1]) : 50;
  double seconds = argc > 2 ? std::stod(argv[2]) : 5;
  int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const char* netns = std::getenv("VARNIX_BENCH_NETNS");
  std::string serverIp = netns ? "10.213.1.1" : "127.0.0.1";
  std::string clientIp = netns ? "10.213.1.2" : "127.0.0.1";

  vxrelay::RelayConfig cfg;
  cfg.icePort = 0;
  {
    // A free UDP port for the ICE socket.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    cfg.icePort = ntohs(a.sin_port);
    close(fd);
  }
  cfg.fanoutThreads = threads;
  cfg.maxSessions = viewers + 10;
  vxrelay::RelayCore core(cfg);
  vxrelay::WhepEndpoint whep;
  uint16_t whepPort = 0;
  for (uint16_t p = 20000 + static_cast<uint16_t>(getpid() % 20000); !whepPort; ++p)
    if (whep.start(p, &core)) whepPort = p;

  std::string err;
  auto cert = Certificate::generate("load", &err);
  std::vector<std::unique_ptr<Viewer>> vs;
  // The viewers' sockets are made in the other namespace (a socket stays in
  // the namespace it was made in).
  std::thread setup([&] {
    if (netns) {
      int fd = open((std::string("/var/run/netns/") + netns).c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        fprintf(stderr, "cannot enter namespace %s\n", netns);
        std::exit(1);
      }
      close(fd);
    }
    for (size_t i = 0; i < viewers; ++i) {
      auto v = std::make_unique<Viewer>();
      std::string e;
      if (!v->sock.open(0, clientIp, &e)) {
        fprintf(stderr, "client socket: %s\n", e.c_str());
        std::exit(1);
      }
      vs.push_back(std::move(v));
    }
  });
  setup.join();
  for (size_t i = 0; i < viewers; ++i) {
    if (!vs[i]->connect(whepPort, cfg.icePort, serverIp, cert, static_cast<int>(i))) {
      fprintf(stderr, "viewer %zu did not connect\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(300ms);  // the last handshakes settle
  if (core.listSessions().size() != viewers) {
    fprintf(stderr, "only %zu sessions\n", core.listSessions().size());
    return 1;
  }

  // The load viewers' sockets take GSO bursts whole (UDP_GRO): without it
  // the veth receive path, which runs in the sending thread's soft
  // interrupt, cuts every burst into datagrams for the receiving socket and
  // bills that to the relay's fan-out. VARNIX_BENCH_NO_GRO=1 turns it off.
  const bool gro = !std::getenv("VARNIX_BENCH_NO_GRO");
  if (gro) {
    int one = 1;
    for (auto& v : vs)
      if (setsockopt(static_cast<int>(v->sock.handle()), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) {
        fprintf(stderr, "UDP_GRO refused\n");
        return 1;
      }
  }

  std::atomic<bool> run{true};
  std::atomic<uint64_t> rxPackets{0};
  // Drain threads (VARNIX_BENCH_DRAINS, default 1), each with its own epoll
  // set. More than one measured slower here: every packet's wake-up then
  // crosses to other cores.
  std::mutex drainMutex;
  double drainCpu = 0;
  const size_t drains = std::min<size_t>(std::max(1, std::atoi(std::getenv("VARNIX_BENCH_DRAINS") ? std::getenv("VARNIX_BENCH_DRAINS") : "1")), vs.size());
  std::vector<std::thread> drainThreads;
  for (size_t d = 0; d < drains; ++d) drainThreads.emplace_back([&, d] {
    double c0 = threadCpuUs();
    int ep = epoll_create1(0);
    for (size_t i = d; i < vs.size(); i += drains) {
      epoll_event e{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, static_cast<int>(vs[i]->sock.handle()), &e);
    }
    std::vector<uint8_t> buf(65536);
    epoll_event evs[64];
    uint64_t got = 0;
    while (run) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int k = 0; k < n; ++k) {
        for (;;) {
          // A coalesced read carries its segment size in a UDP_GRO message.
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
          iovec iov{buf.data(), buf.size()};
          msghdr mh{};
          mh.msg_iov = &iov;
          mh.msg_iovlen = 1;
          mh.msg_control = control;
          mh.msg_controllen = sizeof control;
          ssize_t r = recvmsg(static_cast<int>(vs[evs[k].data.u64]->sock.handle()), &mh, MSG_DONTWAIT);
          if (r <= 0) break;
          int segment = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) memcpy(&segment, CMSG_DATA(c), sizeof segment);
          got += segment > 0 ? static_cast<uint64_t>((r + segment - 1) / segment) : 1;
        }
      }
    }
    close(ep);
    rxPackets += got;
    std::lock_guard<std::mutex> lock(drainMutex);
    drainCpu += threadCpuUs() - c0;
  });

  std::mutex latMutex;
  std::vector<double> latency;
  core.setFanoutObserver([&](vxrelay::MediaKind, int64_t ns) {
    std::lock_guard<std::mutex> lock(latMutex);
    latency.push_back(static_cast<double>(ns) / 1000.0);
  });

  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
  au.resize(8000000 / 8 / 60);
  for (size_t i = 5; i < au.size(); ++i) au[i] = static_cast<uint8_t>(i * 31 + 1) | 1;
  size_t frames = static_cast<size_t>(seconds * 60);
  uint64_t before = 0;
  for (auto& s : core.listSessions()) before += s.bytesSent;
  double cpu0 = processCpuUs();
  auto start = std::chrono::steady_clock::now();
  for (size_t f = 0; f < frames; ++f) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * f));
    core.pushH264(au.data(), au.size(), static_cast<int64_t>(1500 * f));
  }
  std::this_thread::sleep_for(100ms);
  double cpu = processCpuUs() - cpu0;
  run = false;
  for (auto& t : drainThreads) t.join();
  cpu -= drainCpu;
  uint64_t bytes = 0;
  for (auto& s : core.listSessions()) bytes += s.bytesSent;
  bytes -= before;
  // Packets of one unit: 1220-byte FU-A fragments.
  uint64_t perUnit = (au.size() - 5 + 1219) / 1220;
  uint64_t packets = perUnit * (bytes / au.size());
  core.setFanoutObserver(nullptr);

  std::vector<double> posts;
  for (auto& v : vs) posts.push_back(v->postMs);
  std::sort(posts.begin(), posts.end());
  std::sort(latency.begin(), latency.end());
  double perPacket = cpu / std::max<uint64_t>(packets, 1);
  double packetsPerViewerSecond = static_cast<double>(perUnit) * 60;
  printf("viewers=%zu fanout_threads=%s frames=%zu packets_sent=%llu packets_received=%llu path=%s receiver_gro=%s\n", vs.size(),
         threads ? std::to_string(threads).c_str() : "auto", frames, (unsigned long long)packets,
         (unsigned long long)rxPackets.load(), netns ? "veth" : "loopback", gro ? "on" : "off");
  {
    std::string e;
    auto transport = Transport::shared(Transport::Options{cfg.icePort, ""}, &e);
    if (transport) printf("send_path=%s\n", vxnet::sendPathName(transport->socket().sendPath()));
  }
  printf("whep_post_ms p50=%.2f max=%.2f\n", posts[posts.size() / 2], posts.back());
  printf("fanout_cpu_us_per_packet=%.2f viewers_per_core=%.0f (8 Mbit/s, 60 fps, %llu packets per unit)\n",
         perPacket, 1e6 / (perPacket * packetsPerViewerSecond), (unsigned long long)perUnit);
  if (!latency.empty())
    printf("added_latency_us p50=%.0f p99=%.0f (arrival in the core to last packet handed to the kernel)\n",
           latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
  fflush(stdout);
  std::_Exit(0);  // sessions and sockets go with the process
}
