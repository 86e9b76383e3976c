// The viewer server's figures.
//
//   viewer_bench               the WHEP proxy's added time per offer: POSTs of
//                              a 3 kB offer straight to a stand-in of the
//                              relay's WHEP endpoint on 127.0.0.1:8889 and
//                              through the viewer server's "/whep", interleaved,
//                              one connection per request as browsers make
//                              them; prints medians, p95 and the difference.
//                              Binds 8889: run it in a network namespace of
//                              its own (viewer_bench.sh runs it so).
//   viewer_bench --serve PORT  serves the viewer routes on PORT until stdin
//                              closes (for wrk, viewer_bench.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/httpserver.h"
#include "net/socket.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

namespace {

using Clock = std::chrono::steady_clock;

// Times one whole exchange: connecting, sending, reading to the end and closing. The end of the
// answer is the server closing the connection, as the length header is not read, so the server's
// close is part of the time. Returns -1 if no connection is made. answer may be null when the text
// is not needed.
double exchangeMs(uint16_t port, const std::string& request, std::string* answer) {
  auto t0 = Clock::now();
  vxnet::Socket s = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(port), 2000);
  if (s == vxnet::kInvalidSocket) return -1;
  vxnet::sendAll(s, request.data(), request.size(), 5000);
  std::string got;
  char buf[16384];
  for (;;) {
    long n = vxnet::receiveSome(s, buf, sizeof buf, 5000);
    // Zero or less covers the close as well as an error or a timeout; what has arrived by then is
    // kept.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  vxnet::closeSocket(s);
  auto t1 = Clock::now();
  if (answer) *answer = std::move(got);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Sorts a copy and rounds the rank down: with 2,000 values, 0.5 gives place 999 and 0.95 gives
// place 1899. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int serve(uint16_t port) {
  vxsrv::Server server;
  if (!server.start(port, handlePlayerRequest)) {
    std::fprintf(stderr, "viewer_bench: port %u not free\n", port);
    return 1;
  }
  std::printf("listening %u\n", server.port());
  // Output to a pipe is held back in a buffer, so without the flush a script waiting for this line
  // would not see it while the server runs.
  std::fflush(stdout);
  char c;
  // Holds this thread until stdin ends; the bytes read are dropped. The server must answer on
  // threads of its own meanwhile.
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  server.stop();
  return 0;
}

int whepProxy() {
  // Declared ahead of the relay, whose handler refers to it, so it is destroyed after the relay.
  const std::string answerSdp(1800, 'a');
  vxnet::HttpServer relay;
  vxnet::HttpServerPolicy policy;
  policy.serve = [&](vxnet::HttpRequest&, const vxnet::SockAddr&) {
    vxnet::HttpAnswer a;
    std::string length = std::to_string(answerSdp.size());
    a.bytes = vxnet::writeResponse(201, "Created",
                                   {{"Content-Type", "application/sdp"},
                                    {"Location", "/live/whep/0123456789abcdef"},
                                    {"Content-Length", length},
                                    {"Connection", "close"}},
                                   answerSdp);
    return a;
  };
  policy.statusAnswer = [](int status) { return *vxnet::writeResponse(status, "E", {}, ""); };
  // The port is fixed because nothing here tells the viewer server where the relay is. The proxy
  // looks for it at 8889.
  if (!relay.start(vxnet::SockAddr::loopbackV4(8889), std::move(policy),
                   vxnet::HttpServerLimits{{65536, 100, 1 << 20, 8192}})) {
    std::fprintf(stderr, "viewer_bench: 8889 is taken (run it in a network namespace)\n");
    return 1;
  }
  vxsrv::Server viewer;
  // Port 0 lets the system choose a free one, which viewer.port() then reports.
  if (!viewer.start(0, handlePlayerRequest)) return 1;
  const std::string offer(3000, 'o');
  // Both requests come from here and differ in the path alone, so the gap between their times is
  // down to the route taken.
  auto post = [&](const char* path) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n" +
           "User-Agent: viewer_bench\r\nContent-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer;
  };
  const std::string direct = post("/live/whep"), proxied = post("/whep?vid=b1&name=bench");
  std::vector<double> a, b;
  const int rounds = 2000;
  // 2,100 passes, of which the last 2,000 count. Each pass does both ways in turn, so a slow spell
  // of the machine falls on both lists alike.
  for (int i = 0; i < rounds + 100; ++i) {
    std::string answer;
    double d = exchangeMs(8889, direct, nullptr);
    double p = exchangeMs(viewer.port(), proxied, &answer);
    if (i == 0 && answer.find("201 X") == std::string::npos) {
      std::fprintf(stderr, "viewer_bench: proxy answered %s\n", answer.substr(0, 40).c_str());
      return 1;
    }
    if (i >= 100) {  // the first ones warm up both sides
      a.push_back(d);
      b.push_back(p);
    }
  }
  viewer.stop();
  relay.stop();
  std::printf("WHEP offer, %d rounds, one connection each (ms)\n", rounds);
  std::printf("  straight to the relay stand-in: p50 %.3f  p95 %.3f\n", percentile(a, 0.5), percentile(a, 0.95));
  std::printf("  through the viewer server:      p50 %.3f  p95 %.3f\n", percentile(b, 0.5), percentile(b, 0.95));
  // The difference of the two medians, not the median of the differences per round.
  std::printf("  added by the proxy:             p50 %.3f ms (%.2fx)\n", percentile(b, 0.5) - percentile(a, 0.5),
              percentile(b, 0.5) / percentile(a, 0.5));
  return 0;
}

}  // namespace

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  // Only exactly two arguments with --serve first choose the server; anything else runs the proxy
  // measurement.
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(static_cast<uint16_t>(std::atoi(argv[2])));
  return whepProxy();
}
