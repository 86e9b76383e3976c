// varnix-media-relay: MPEG-TS in over loopback UDP, viewers out through WHEP,
// a control API for the shell, and diagnostics every 10 seconds.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "relay/controlapi.h"
#include "relay/diagnostics.h"
#include "relay/options.h"
#include "relay/relaycore.h"
#include "relay/relaylog.h"
#include "relay/tsdemux.h"
#include "relay/udpingest.h"
#include "relay/whep.h"

using namespace vxrelay;

// Builds the chain from its end: the core, then the demuxer that pushes into it, then the ingest
// that feeds the demuxer, so each exists before data can reach it. The three services start in
// turn, and the first that fails ends the program with exit code 2. Otherwise this thread stays in
// the diagnostics loop, which has no exit, so the cleanup below serves a failed start alone.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Skips the program name; with argc 0 both ends are argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const RelayOptions opts = parseOptions(args);
  // Each loopback server keeps up to about a thousand connections open.
  vxnet::raiseOpenFileLimit();

  auto config = std::make_unique<RelayConfig>();
  config->icePort = opts.icePort;
  config->maxSessions = opts.maxSessions;
  config->testDropVideoFraction = opts.testDropVideo;
  auto core = std::make_unique<RelayCore>(*config);
  if (opts.codec) core->setCodecMode(*opts.codec);

  // The callbacks below capture this plain pointer, so the core must outlive the demuxer.
  RelayCore* c = core.get();
  auto demux = std::make_unique<TsDemux>(
      [c](const uint8_t* d, std::size_t n, int64_t pts) { c->pushH264(d, n, pts); },
      [c](const uint8_t* d, std::size_t n, int64_t pts) { c->pushAv1(d, n, pts); },
      [c](const uint8_t* d, std::size_t n, int64_t pts) { c->pushAudio(d, n, pts); });
  auto ingest = std::make_unique<UdpIngest>();
  auto whep = std::make_unique<WhepEndpoint>();
  auto control = std::make_unique<ControlApi>();

  bool ok = false;
  if (!ingest->start(opts.ingestPort, demux.get())) {
    relayPrint("FEHLER: Ingest-Port %u belegt\n", static_cast<unsigned>(opts.ingestPort));
  } else if (!whep->start(opts.whepPort, c)) {
    relayPrint("FEHLER: WHEP-Port %u belegt\n", static_cast<unsigned>(opts.whepPort));
  } else if (!control->start(opts.ctrlPort, c)) {
    relayPrint("FEHLER: Control-Port %u belegt\n", static_cast<unsigned>(opts.ctrlPort));
  } else {
    ok = true;
  }
  if (!ok) {
    // Users go before what they use: the ingest was given a plain pointer to the demuxer, whose
    // callbacks point into the core.
    control->stop();
    whep->stop();
    ingest->stop();
    demux.reset();
    core.reset();
    config.reset();
    return 2;
  }

  relayPrint("relay bereit: ingest=%u whep=%u ctrl=%u ice=%u\n", static_cast<unsigned>(opts.ingestPort),
             static_cast<unsigned>(opts.whepPort), static_cast<unsigned>(opts.ctrlPort),
             static_cast<unsigned>(opts.icePort));

  DiagReporter diag;
  for (;;) {
    // Taken anew each round, so reporting time adds to the period: after 50 ms of work the next
    // report comes 10.05 s later.
    auto cycleStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(cycleStart + std::chrono::seconds(10));
    core->printStatus();
    DiagCounters counters;
    counters.dgram = ingest->datagrams();
    counters.tsPkt = demux->packets();
    counters.vAU = demux->videoUnits();
    counters.av1TU = demux->av1Units();
    counters.ton = demux->audioFrames();
    counters.ccErr = demux->continuityErrors();
    counters.qDrop = core->queueDrops();
    relayWrite(diag.cycle(counters, [c] { return c->listSessions().size(); }));
  }
}
