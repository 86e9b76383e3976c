/*
 * Brings a broadcast up and tears it down, and reports each step to the page through
 * broadcastStatus. A start marks the status active, then launches the relay, the viewer server and
 * the capture in that order, arms the timers and hands the rest to a detached network thread. A
 * failure of the relay or the viewer server goes through failedStart, which undoes the relay and
 * the status. A stop sends the summary while the relay can still answer, then ends the processes
 * and the server and resets the status. One mutex spans each whole start or stop, while shorter
 * locks guard the status and the child records.
 */
#include "streaming/broadcast.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "host/appstate.h"
#include "host/events.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/stun.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/mediamtx.h"
#include "streaming/reach/networkphase.h"
#include "streaming/reach/watchlink.h"
#include "streaming/relaycontrol.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

using json = nlohmann::json;

std::atomic<bool> viewerServerRunning{false};
std::atomic<bool> forwardBalloonShown{false};

namespace {

// Held for every whole start and stop; taken before any other lock and never
// by the threads that a start begins.
std::mutex broadcastOpMutex;
// On the tickMs clock; the stop measures both the minimum length for a summary and the reported
// duration from it.
std::atomic<uint64_t> broadcastStartTick{0};

bool statusActive() { return broadcastActive(); }

// The inner block frees broadcastStatusMutex before the push, so the push runs without this lock
// held.
void replaceStatus(json status) {
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = std::move(status);
  }
  pushBroadcastStatus();
}

json statusCopy() {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  return broadcastStatus;
}

// Does nothing when no relay runs. It takes shellStateMutex itself, so a caller must not hold that
// mutex.
void endRelay() {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  if (relayProcess.handle.valid()) terminateChild(relayProcess);
}

// Ends only the relay, because both callers give up before the capture or a timer is started. The
// status left behind has the single key "active".
json failedStart(const std::string& message) {
  sendToUi("stream-error", message);
  endRelay();
  setPendingCopyLink("");
  replaceStatus(json{{"active", false}});
  return statusCopy();
}

int64_t nowEpochMs() {
  using namespace std::chrono;
  // Cut to whole seconds before scaling back, so 1700000000987 ms becomes 1700000000000.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

void sendSummary() {
  const AppSettings settings = loadSettings();
  const HttpResult answer = httpGet("http://127.0.0.1:" + std::to_string(kRelayControlPort) + "/v3/paths/get/live",
                                    "", 1500);
  int64_t bytes = 0;
  // Another status, a body that is not JSON (the parse does not throw) or a missing count leaves
  // bytes at 0, and the summary is still sent.
  if (answer.status == 200) {
    json body = json::parse(answer.body, nullptr, false);
    if (body.is_object()) {
      auto it = body.find("bytesReceived");
      if (it != body.end() && it->is_number()) bytes = it->get<int64_t>();
    }
  }
  const int64_t durMs = static_cast<int64_t>(tickMs() - broadcastStartTick.load());
  int switches;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    switches = switchCount;
  }
  const ViewerTally tally = viewerTally();
  sendToUi("stream-summary", streamSummary(durMs, bytes, tally.peak, tally.total, switches, settings));
}

}  // namespace

json inactiveBroadcastStatus() {
  return json{{"active", false}, {"port", kViewerPort}, {"link", ""},     {"linkV4", ""},   {"linkV6", ""},
              {"lanLink", ""},   {"viewers", 0},        {"quality", ""}, {"internet", false}, {"opening", false}};
}

std::string lanLink(const std::string& ipv4) { return "http://" + ipv4 + ":" + std::to_string(kViewerPort) + "/"; }

std::string lanIpv4() {
  std::string ip = localIpv4();
  return ip.empty() ? "127.0.0.1" : ip;
}

json streamSummary(int64_t durMs, int64_t bytes, int peakViewers, int totalViewers, int switches,
                   const AppSettings& settings) {
  double avg = 0;
  // Megabits per second to one decimal: 1000000 bytes in 3000 ms are 8000000 bits in 3 s, or 2.67,
  // which rounds to 2.7. A duration of 0 skips the division and keeps 0.
  if (durMs > 0) avg = std::round(static_cast<double>(bytes) * 8 / (static_cast<double>(durMs) / 1000) / 1e6 * 10) / 10;
  return json{{"durMs", durMs},
              {"peakViewers", peakViewers},
              {"totalViewers", totalViewers},
              {"bytes", bytes},
              {"avgMbit", avg},
              {"switches", switches},
              {"quality", settingValue(settings, "streamQuality", "auto")},
              {"fps", settingValue<int64_t>(settings, "streamFps", 60)},
              {"kbit", settingValue<int64_t>(settings, "streamUploadKbit", 8000)}};
}

json startBroadcast() {
  std::lock_guard<std::mutex> op(broadcastOpMutex);
  // Checked under the operation lock, so the later of two simultaneous starts gets the first one's
  // status instead of a second relay.
  if (statusActive()) return statusCopy();

  streamStopping = false;
  resetAdaptiveState();
  resetViewerTally();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    switchCount = 0;
  }
  broadcastStartTick = tickMs();
  forwardBalloonShown = false;

  const AppSettings settings = loadSettings();
  const std::string encoder = chooseEncoder(settings);
  const std::string link = lanLink(lanIpv4());
  // Active from here on, before anything has been launched, so each early return below has to go
  // through failedStart to take it back.
  replaceStatus(json{{"active", true},    {"port", kViewerPort}, {"link", link},        {"linkV4", ""},
                     {"linkV6", ""},      {"lanLink", link},     {"viewers", 0},        {"quality", ""},
                     {"internet", false}, {"opening", true},     {"encoder", encoder},  {"since", nowEpochMs()}});

  const std::vector<std::string> hosts = storedStreamHosts(settings);
  if (!startRelay(writeMediamtxConfig(hosts))) {
    appendStreamLog("start: FEHLGESCHLAGEN (Relay startet nicht - Port belegt? Electron-Varnix aktiv?)");
    return failedStart(
        "Stream-Start fehlgeschlagen: Relay startet nicht. Laeuft Varnix doppelt (Electron-Version streamt)?");
  }
  if (!viewerServerRunning.load()) viewerServerRunning = viewerServer.start(kViewerPort, handlePlayerRequest);
  if (!viewerServerRunning.load())
    return failedStart("Stream-Start fehlgeschlagen: Port 8787 wird von einem anderen Programm belegt.");

  const StreamParams params = buildStreamParams(encoder);
  startCapture(params);
  const std::string quality = setBroadcastQuality(params);
  pushBroadcastStatus();

  armTimer(IDT_VIEWER_POLL, 2000);
  armTimer(IDT_ADAPTIVE_BITRATE, 5000);
  armTimer(IDT_ADDRESS_WATCH, 300000);
  appendStreamLog("start: nativ " + encoder + " " + quality + " " + link);
  try {
    // The thread gets its own copy of hosts, which outlives this call, and the current epoch,
    // which a later stop raises so that the two no longer match.
    std::thread(streamNetworkPhase, hosts, broadcastEpoch.load()).detach();
  } catch (...) {
    // Without the network phase the broadcast stays on the LAN.
    appendStreamLog("ui: Thread konnte nicht starten: streamNetworkPhase");
  }
  return statusCopy();
}

json stopBroadcast() {
  std::lock_guard<std::mutex> op(broadcastOpMutex);
  // Has to come before the relay is terminated, since the byte count is read from it. A broadcast
  // of 9999 ms sends nothing, one of 10000 ms does.
  if (statusActive() && tickMs() - broadcastStartTick.load() >= static_cast<uint64_t>(kSummaryMinMs)) sendSummary();
  // The flag and the new epoch are set first, so the stop is already marked by the time the child
  // processes end.
  streamStopping = true;
  ++broadcastEpoch;
  // A new broadcast has a new viewer key; the viewers let in now are let in
  // again for a while.
  endWatchLink();
  doormanBroadcastStopped();
  killTimer(IDT_VIEWER_POLL);
  killTimer(IDT_ADAPTIVE_BITRATE);
  killTimer(IDT_ADDRESS_WATCH);
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (captureProcess.handle.valid()) terminateChild(captureProcess);
    if (relayProcess.handle.valid()) terminateChild(relayProcess);
  }
  if (viewerServerRunning.load()) {
    viewerServer.stop();
    viewerServerRunning = false;
  }
  releaseStreamPorts();
  // Comes after the teardown, so the status reads active until the processes and the server have
  // been dealt with.
  replaceStatus(inactiveBroadcastStatus());
  appendStreamLog("stop: Stream beendet");
  return statusCopy();
}

void hotkeyToggleBroadcast(int64_t nativeWindow) {
  const bool wasActive = statusActive();
  if (wasActive) {
    setPendingCopyLink("");
    stopBroadcast();
  } else {
    if (nativeWindow != 0) {
      // Saved before startBroadcast loads the settings. The handle is written in decimal:
      // 0x3100007 becomes "window:51380231".
      updateSettings([&](AppSettings& s) { s["streamSource"] = "window:" + std::to_string(nativeWindow); });
      sendToUi("stream-source-changed", json::object());
    }
    setPendingCopyLink("hotkey");
    startBroadcast();
  }
  // Reports the direction of the toggle, not its outcome: a start that failed still sends "on" as
  // true.
  sendToUi("stream-toggle-sound", json{{"on", !wasActive}});
}

}  // namespace vxshell
