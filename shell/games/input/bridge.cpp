/*
 * Plugs a virtual pad in and out and feeds it reports mapped from the input state. Starting sets
 * the active mapping, starts the reader thread, then plugs the pad; stopping unplugs it but leaves
 * the driver connected and the reader running until shutdown. bridgeProfileMutex covers the
 * mapping and the auto-start path, padMutex the driver and its report. Events go out after this
 * code has released its own locks.
 */
#include "games/input/bridge.h"

#include "base/settings.h"
#include "games/input/profiles.h"
#include "games/input/reader.h"
#include "host/events.h"

namespace vxshell {

using nlohmann::json;

std::mutex padMutex;
std::atomic<bool> padActive{false};
std::atomic<std::int32_t> virtualPadUserIndex{-1};
std::string autoActivatedGamePath;
json pendingBridgeProfile = json::object();
bool pendingBridgeStart = false;

namespace {

// padMutex guards these.
std::unique_ptr<VirtualPadDriver> driver;
// connected outlives an unplug, so the next plug reuses the driver connection; plugged tracks the
// pad itself.
bool connected = false, plugged = false;
PadReport padReport;

// Creates the system driver on first use, or again after a null one was set; the caller holds
// padMutex.
VirtualPadDriver& padDriver() {
  if (!driver) driver = systemVirtualPadDriver();
  return *driver;
}

std::mutex emitterMutex;
BridgeEventEmitter& emitter() {
  static BridgeEventEmitter e = [](const std::string& channel, const json& payload) { sendToUi(channel, payload); };
  return e;
}

void announce(bool active, const std::string& reason) {
  emitBridgeEvent("input-bridge-active", {{"active", active}, {"reason", reason}});
}

void unplugVirtualPad() {
  std::lock_guard<std::mutex> lock(padMutex);
  padActive.store(false);
  virtualPadUserIndex.store(-1);
  if (connected && plugged) padDriver().unplug();
  plugged = false;
}

bool plugVirtualPad() {
  std::lock_guard<std::mutex> lock(padMutex);
  // An active pad stays as it is, so a start with another profile changes the mapping without a
  // replug.
  if (padActive.load()) return true;
  VirtualPadDriver& d = padDriver();
  if (!connected) {
    if (!d.connect()) return false;
    connected = true;
  }
  int index = -1;
  if (!d.plug(index)) return false;
  plugged = true;
  virtualPadUserIndex.store(index);
  // A default report replaces the one left from before, so the new pad does not begin with old
  // inputs.
  padReport = PadReport{};
  d.update(padReport);
  padActive.store(true);
  return true;
}

}  // namespace

void installEventEmitter(BridgeEventEmitter e) {
  std::lock_guard<std::mutex> lock(emitterMutex);
  emitter() = std::move(e);
}

bool hasBridgeEventEmitter() {
  std::lock_guard<std::mutex> lock(emitterMutex);
  return static_cast<bool>(emitter());
}

void emitBridgeEvent(const std::string& channel, const json& payload) {
  BridgeEventEmitter e;
  {
    std::lock_guard<std::mutex> lock(emitterMutex);
    // Copied under the lock and called outside it, so an emitter may itself call
    // installEventEmitter without deadlocking.
    e = emitter();
  }
  if (e) e(channel, payload);
}

std::optional<bool> startInputBridge(const json& profile, const std::string& reason, bool checkDevice) {
  std::optional<InputMapping> mapping = parseInputProfile(profile);
  if (!mapping) return std::nullopt;
  InputMapping copy;
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    activeMapping = std::move(*mapping);
    // The device lookup below works on this copy, so the lock is not held while it runs.
    if (checkDevice) copy = activeMapping;
  }
  if (checkDevice && !findProfileDevice(copy)) {
    announce(false, "quellgeraet-fehlt");
    return false;
  }
  startInputThread();
  const bool ok = plugVirtualPad();
  announce(ok, ok ? reason : "vigem-fehler");
  return ok;
}

void stopInputBridge(const std::string& reason) {
  if (!padActive.load()) return;
  unplugVirtualPad();
  announce(false, reason);
}

void shutdownInputBridge() {
  unplugVirtualPad();
  {
    // Taken only now because unplugVirtualPad locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(padMutex);
    if (connected) padDriver().disconnect();
    connected = false;
  }
  stopInputThread();
}

json inputBridgeStatus() {
  return {{"active", padActive.load()}, {"busInstalled", isVigemBusInstalled()}, {"slot", virtualPadUserIndex.load()}};
}

bool isVigemBusInstalled() {
  std::lock_guard<std::mutex> lock(padMutex);
  return padDriver().installed();
}

void offerInputBridgeSetup() {
  // The driver set-up itself belongs to the elevated set-up; until it exists
  // here the offer ends with the checks.
  if (isVigemBusInstalled()) return;
  if (settingValue<bool>(loadSettings(), "inputBridgeSetupDeclined", false)) return;
}

void autoStartInputBridge(const std::string& gamePath) {
  if (!settingValue<bool>(loadSettings(), "inputBridgeAutoActivate", true)) return;
  if (padActive.load()) return;
  if (!isVigemBusInstalled()) return;
  const json profile = linkedProfileFor(gamePath);
  if (profile.is_null()) return;
  const std::optional<bool> ok = startInputBridge(profile, "auto", true);
  // An unparsable profile (empty result) and a failed start both leave the recorded path
  // unchanged.
  if (ok.value_or(false)) {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    autoActivatedGamePath = gamePath;
  }
}

void autoStopInputBridge(const std::string& gamePath) {
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    // A game other than the recorded one must not stop the bridge; the paths are compared exactly.
    if (autoActivatedGamePath.empty() || autoActivatedGamePath != gamePath) return;
  }
  // Called with the lock released, so the event is not sent while bridgeProfileMutex is held here.
  stopInputBridge("spiel-beendet");
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  autoActivatedGamePath.clear();
}

PadReport currentPadReport() {
  std::lock_guard<std::mutex> lock(padMutex);
  return padReport;
}

void rebuildPadReport() {
  const PadReport report = buildPadReport(activeMapping, inputState);
  std::lock_guard<std::mutex> lock(padMutex);
  // Stored even while no pad is plugged in, so currentPadReport still shows the latest mapping.
  padReport = report;
  if (padActive.load() && connected && plugged) padDriver().update(report);
}

void resendPadReport() {
  std::lock_guard<std::mutex> lock(padMutex);
  if (padActive.load() && connected && plugged) padDriver().update(padReport);
}

void setVirtualPadDriver(std::unique_ptr<VirtualPadDriver> d) {
  std::lock_guard<std::mutex> lock(padMutex);
  driver = std::move(d);
  // These flags describe the replaced driver; cleared, they make the next plug connect the new
  // one. The old driver gets no unplug call here, hence the need for the bridge to be off.
  connected = plugged = false;
  padActive.store(false);
  virtualPadUserIndex.store(-1);
  padReport = PadReport{};
}

}  // namespace vxshell
