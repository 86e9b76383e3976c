/*
 * Answers the input bridge page's calls: each handler takes the JSON arguments, works on the
 * bridge, reader or capture, and returns the JSON reply. The table at the end ties the handlers to
 * their channel names. State shared with the rest of the bridge is changed under
 * bridgeProfileMutex, which is held just for the assignment and not across a start, a stop or the
 * setup offer.
 */
#include "games/input/input_channels.h"

#include "base/fileutil.h"
#include "base/settings.h"
#include "games/input/bridge.h"
#include "games/input/capture.h"
#include "games/input/profiles.h"
#include "games/input/reader.h"
#include "host/channel_helpers.h"
#include "host/oscalls.h"

namespace vxshell {

namespace channels {
namespace {

json ibListDevices(const json&) { return listHidDevices(); }
json ibGetProfiles(const json&) { return loadInputProfiles(); }

// A failed write is the page's to know: it keeps the unsaved profiles.
json ibSaveProfiles(const json& args) { return saveInputProfiles(args[0]); }

// A start or stop by hand ends the game's automatic profile.
void clearAutoActivatedGamePath() {
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  autoActivatedGamePath.clear();
}

json ibStart(const json& args) {
  // A missing or non-object argument starts with an empty profile instead of failing.
  const json profile = (!args.empty() && args[0].is_object()) ? args[0] : json::object();
  if (isVigemBusInstalled()) {
    clearAutoActivatedGamePath();
    const std::optional<bool> ok = startInputBridge(profile, "manuell", false);
    // No result at all is answered with null, which the page can tell from a start that ran and
    // gave ok false.
    if (!ok) return nullptr;
    return json{{"ok", *ok}};
  }
  updateSettings([](AppSettings& s) { s["inputBridgeSetupDeclined"] = false; });
  {
    // Profile and flag change under one lock, so whoever takes them under it never sees the flag
    // with an older profile. The block ends the lock before the offer is made.
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    pendingBridgeProfile = profile;
    pendingBridgeStart = true;
  }
  offerInputBridgeSetup();
  return json{{"ok", false}, {"setup", true}};
}

json ibStop(const json&) {
  clearAutoActivatedGamePath();
  stopInputBridge("manuell");
  return true;
}

json ibSetProfile(const json& args) {
  // Parsed before the lock is taken; a profile that doesn't parse leaves the active mapping as it
  // was.
  std::optional<InputMapping> mapping = parseInputProfile(args[0]);
  if (!mapping) return nullptr;
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  activeMapping = std::move(*mapping);
  return true;
}

// Anything but a real true counts as off, a missing argument included.
bool isTrue(const json& args) { return !args.empty() && args[0].is_boolean() && args[0].get<bool>(); }

json ibMonitor(const json& args) {
  setInputMonitor(isTrue(args));
  return true;
}

json ibCapture(const json& args) {
  setInputCapture(isTrue(args));
  return true;
}

json ibStatus(const json&) { return inputBridgeStatus(); }

// Reads the virtual pad back as a game would.
json ibSelftest(const json&) {
  const int slot = static_cast<int>(virtualPadUserIndex.load());
  PadState p;
  // A negative slot means there is no pad to read, and the reply is then the plain ok false below.
  if (slot >= 0 && osCalls().readPadState(slot, p)) {
    return json{{"ok", true}, {"slot", slot}, {"buttons", p.buttons}, {"lx", p.thumbLX}, {"ly", p.thumbLY},
                {"rx", p.thumbRX}, {"ry", p.thumbRY}, {"lt", p.leftTrigger}, {"rt", p.rightTrigger}};
  }
  return json{{"ok", false}};
}

// ibSaveProfiles and ibSetProfile use args[0] unchecked and are therefore entered with obj0. The
// handlers entered with none ignore their arguments or check them themselves.
const ChannelRecord kChannels[] = {
    {67, "input-bridge-list-devices", none, plain<ibListDevices>, ChannelRun::Worker},
    {68, "input-bridge-get-profiles", none, plain<ibGetProfiles>},
    {69, "input-bridge-save-profiles", obj0, plain<ibSaveProfiles>},
    {70, "input-bridge-start", none, plain<ibStart>, ChannelRun::Worker},
    {71, "input-bridge-stop", none, plain<ibStop>},
    {72, "input-bridge-set-profile", obj0, plain<ibSetProfile>},
    {73, "input-bridge-monitor", none, plain<ibMonitor>},
    {74, "input-bridge-capture", none, plain<ibCapture>},
    {75, "input-bridge-status", none, plain<ibStatus>},
    {79, "input-bridge-selftest", none, plain<ibSelftest>},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> inputBridgeChannels() { return channels::kChannels; }

}  // namespace vxshell
