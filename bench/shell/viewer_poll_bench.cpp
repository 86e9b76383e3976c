// The viewer poll's cost (timer 102's work without its thread hand-off): the
// relay's session list and path state over its control API, their parsing,
// the viewer filter, and the poll applied (status, tally, codec demand), with
// the real relay holding 0 and then N receive-only WebRTC sessions (WHEP,
// ICE and DTLS done; default 200). Each viewer's socket sits on 10.77.0.1,
// an address of this machine that is not loopback, so the filter keeps
// every one. Prints the time per poll (median, p90) and the heap
// allocations per poll (malloc and operator new in this process, counted
// while the polls run), and the relay's own CPU time per poll.
// Binds the fixed ports: run it through bench/shell/viewer_poll_bench.sh.
// Usage: viewer_poll_bench [sessions] [polls]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/shellstate.h"
#include "bench/relay/load_viewer.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "relay/webrtc/dtls.h"
#include "streaming/mediamtx.h"
#include "streaming/relaycontrol.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"

// ---- allocation counter -----------------------------------------------------------
// Every malloc family call and operator new of this process while `counting`
// is set (libcurl and the JSON parser included).

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> mallocCalls{0};
std::atomic<uint64_t> newCalls{0};
inline void countMalloc() {
  if (counting.load(std::memory_order_relaxed)) mallocCalls.fetch_add(1, std::memory_order_relaxed);
}
void* countedNew(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) newCalls.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

extern "C" void* malloc(std::size_t n) {
  countMalloc();
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  countMalloc();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  countMalloc();
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }

namespace {

using namespace vxshell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kViewerIp = "10.77.0.1";
constexpr uint16_t kIcePort = 8189;

struct Figures {
  double medianUs = 0, p90Us = 0, listMedianUs = 0;
  double mallocsPerPoll = 0, newsPerPoll = 0;
  double relayCpuUsPerPoll = 0;
  std::size_t viewersSeen = 0;
};

// User and system CPU time of a process in µs (from /proc).
double processCpuUs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks * 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Figures measure(int polls, int relayPid) {
  Figures f;
  // Warm: the first poll applies the new viewer count.
  applyViewerPoll(readViewerPoll(), 0);
  std::vector<double> us, listUs;
  uint64_t malloc0 = mallocCalls, new0 = newCalls;
  const double relay0 = processCpuUs(relayPid);
  for (int i = 0; i < polls; ++i) {
    counting = true;
    const auto t0 = Clock::now();
    ViewerPollReading reading = readViewerPoll();
    applyViewerPoll(reading, static_cast<uint64_t>(i) * 2000);
    const auto t1 = Clock::now();
    counting = false;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    f.viewersSeen = std::max(f.viewersSeen, reading.viewers.size());
    if (reading.viewers.size() != f.viewersSeen) std::fprintf(stderr, "poll %d saw %zu viewers\n", i, reading.viewers.size());
  }
  const double relay1 = processCpuUs(relayPid);
  f.mallocsPerPoll = static_cast<double>(mallocCalls - malloc0) / polls;
  f.newsPerPoll = static_cast<double>(newCalls - new0) / polls;
  f.relayCpuUsPerPoll = (relay1 - relay0) / polls;
  // The session list alone (request, parse, filter), in a run of its own
  // right after.
  for (int i = 0; i < polls; ++i) {
    const auto t0 = Clock::now();
    listViewers();
    listUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.medianUs = percentile(us, 0.5);
  f.p90Us = percentile(us, 0.9);
  f.listMedianUs = percentile(listUs, 0.5);
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf("  %-12s p50 %8.1f us  p90 %8.1f us  (list alone p50 %8.1f us)  allocations/poll %7.0f "
              "(malloc %6.0f + new %6.0f)  relay CPU/poll %7.1f us  viewers %zu\n",
              label, f.medianUs, f.p90Us, f.listMedianUs, f.mallocsPerPoll + f.newsPerPoll, f.mallocsPerPoll,
              f.newsPerPoll, f.relayCpuUsPerPoll, f.viewersSeen);
}

// One receive-only viewer: the WHEP offer through the relay's endpoint, then
// ICE and DTLS from its own socket on kViewerIp.
bool connectViewer(vxnet::UdpSocket& sock, int index, const std::shared_ptr<vxrtc::Certificate>& cert) {
  std::string err;
  if (!sock.open(0, kViewerIp, &err)) {
    std::fprintf(stderr, "viewer socket on %s: %s\n", kViewerIp, err.c_str());
    return false;
  }
  const std::string ufrag = "poll" + std::to_string(index);
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:pollbenchpasswordpollbench\r\na=fingerprint:sha-256 " +
      cert->fingerprint().value +
      "\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1\r\n";
  const LocalHttpResponse r = localHttpRequest(kRelayWhepPort, "POST", "/live/whep?name=Zuschauer" + std::to_string(index),
                                               "application/sdp", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", offer);
  if (r.status != 201) {
    std::fprintf(stderr, "WHEP status %d\n", r.status);
    return false;
  }
  const std::string remoteUfrag = vxbench::sdpField(r.body, "a=ice-ufrag:(\\S+)");
  const std::string remotePwd = vxbench::sdpField(r.body, "a=ice-pwd:(\\S+)");
  return vxbench::connectLoadViewer(sock, *vxnet::SockAddr::parse(kViewerIp, kIcePort), remoteUfrag, ufrag,
                                    remotePwd, cert);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int polls = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  initUiThread();
  const fs::path dir = fs::temp_directory_path() / "varnix-viewer-poll-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_symlink(VARNIX_RELAY_EXE, dir / "bin" / "varnix-media-relay");
  appDir = dir.string();
  updateSettings([](AppSettings& s) { s = {{"streamCodec", "auto"}}; });
  if (!startRelay(writeMediamtxConfig({}))) {
    std::fprintf(stderr, "viewer_poll_bench: the relay did not start\n");
    return 1;
  }
  int relayPid;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    relayPid = static_cast<int>(relayProcess.pid);
  }
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = {{"active", true}, {"encoder", "h264_nvenc"}, {"viewers", 0}};
  }

  std::printf("viewer poll (session list + path state from the real relay, filter, apply), %d polls each\n", polls);
  const Figures empty = measure(polls, relayPid);
  print("0 sessions", empty);

  std::string err;
  auto cert = vxrtc::Certificate::generate("poll-bench", &err);
  std::vector<std::unique_ptr<vxnet::UdpSocket>> viewers;
  const auto c0 = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    viewers.push_back(std::make_unique<vxnet::UdpSocket>());
    if (!connectViewer(*viewers.back(), i, cert)) {
      std::fprintf(stderr, "viewer_poll_bench: viewer %d did not connect\n", i);
      return 1;
    }
  }
  const double connectS = std::chrono::duration<double>(Clock::now() - c0).count();
  // The sessions stay listed while their consent holds (30 s without a
  // Binding request): the measurement below takes a few seconds.
  const Figures full = measure(polls, relayPid);
  char label[32];
  std::snprintf(label, sizeof label, "%d sessions", sessions);
  print(label, full);
  std::printf("  ratio %d / 0 sessions: time p50 %.1fx, allocations %.1fx  (%d viewers connected in %.1f s)\n", sessions,
              full.medianUs / empty.medianUs,
              (full.mallocsPerPoll + full.newsPerPoll) / (empty.mallocsPerPoll + empty.newsPerPoll), sessions,
              connectS);
  const bool allSeen = full.viewersSeen == static_cast<std::size_t>(sessions);
  if (!allSeen) std::fprintf(stderr, "viewer_poll_bench: the poll saw %zu of %d viewers\n", full.viewersSeen, sessions);

  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    relayProcess.stopRequested = true;
    if (relayProcess.handle.valid()) terminateChild(relayProcess);
  }
  fs::remove_all(dir);
  return allSeen ? 0 : 1;
}
