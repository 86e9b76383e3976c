/*
 * Brings a running capture program to new parameters with as little interruption as possible.
 * applyEncoderSettings compares the wanted frame rate and height with those in captureSourceKey:
 * if they match, source and bitrate go out through the control files, otherwise the program is
 * ended and started again. Either way the quality text is renewed before the broadcast status is
 * pushed. Shared state is copied or changed in short locked blocks, with file writes and most
 * calls outside them.
 */
#include "streaming/encoder/encoderlive.h"

#include "base/settings.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "host/events.h"
#include "streaming/adaptive.h"
#include "streaming/encoder/monitorheight.h"
#include "streaming/relaycontrol.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

std::string captureSourceKey;
int64_t lastLiveKbit = 0;
int switchCount = 0;

namespace {

// The part that cannot change live, for example "60|1080" for 60 fps at height 1080.
std::string restartPart(const StreamParams& params) {
  return std::to_string(params.fps) + "|" + std::to_string(params.scaleH);
}

}  // namespace

std::string setBroadcastQuality(const StreamParams& params) {
  bool av1Held;
  {
    // This lock ends before broadcastStatusMutex is taken, so the two are not held together here.
    std::lock_guard<std::mutex> lock(shellStateMutex);
    av1Held = codecDemand.av1Held;
  }
  const std::string label = qualityLabel(params, av1Held);
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  broadcastStatus["quality"] = label;
  return label;
}

// The source part names the monitor too, so that a switch between monitors
// reaches the running program like a switch between windows.
std::string captureSourceKeyOf(const StreamParams& params) {
  // For example "monitor 1|60|1080". The source text must not contain a bar, because
  // applyEncoderSettings splits the key at the first one.
  return sourceFileText(params) + "|" + restartPart(params);
}

StreamParams buildStreamParams(const std::string& encoder) {
  return buildStreamParams(loadSettings(), encoder, adaptiveState.level.load(), monitorHeight);
}

std::string broadcastEncoder() {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  auto it = broadcastStatus.find("encoder");
  return it != broadcastStatus.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void applyEncoderSettings(const StreamParams& params) {
  const std::string wanted = restartPart(params);
  bool running;
  std::string runningSource, runningPart;
  int64_t liveKbit;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    running = captureProcess.handle.valid();
    // A key without a bar leaves both parts empty; that never equals the wanted part, so the
    // restart path is taken.
    const auto bar = captureSourceKey.find('|');
    if (bar != std::string::npos) {
      runningSource = captureSourceKey.substr(0, bar);
      runningPart = captureSourceKey.substr(bar + 1);
    }
    liveKbit = lastLiveKbit;
  }

  if (running && runningPart == wanted) {
    const std::string source = sourceFileText(params);
    if (source != runningSource) {
      writeSourceFile(params);
      {
        std::lock_guard<std::mutex> lock(shellStateMutex);
        captureSourceKey = source + "|" + wanted;
      }
      appendStreamLog(std::string("nat: Quelle live -> ") +
                      (source.rfind("hwnd ", 0) == 0 ? "Fenster " + source.substr(5) : std::string("Monitor")) +
                      " (kein Neustart)");
    }
    // Written even when the bitrate is unchanged; only the players' event and the log line depend
    // on a change.
    writeBitrateFile(params.kbit);
    if (params.kbit != liveKbit) {
      {
        std::lock_guard<std::mutex> lock(shellStateMutex);
        lastLiveKbit = params.kbit;
      }
      pushPlayerEvent("bitrate", params.kbit);
      appendStreamLog("nat: Bitrate live -> " + std::to_string(params.kbit) + " kbit (kein Neustart)");
    }
    setBroadcastQuality(params);
    pushCodec();
    pushBroadcastStatus();
    return;
  }

  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    ++switchCount;
  }
  sendToUi("switch-freeze", nlohmann::json{{"kind", "full"}});
  pushPlayerEvent("full", params.kbit);
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    // Checked again because the lock was released since the first look.
    if (captureProcess.handle.valid()) terminateChild(captureProcess);
  }
  startCapture(params);
  setBroadcastQuality(params);
  pushBroadcastStatus();
}

}  // namespace vxshell
