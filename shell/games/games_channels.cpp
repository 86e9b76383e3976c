// The channels of the library page and the input bridge.
#include "games/games.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "games/stores/scanners.h"
#include "games/stores/steamclient.h"
#include "host/channel_helpers.h"
#include "host/events.h"
#include <chrono>
#include <regex>

namespace vxshell {

namespace fs = std::filesystem;

namespace channels {
namespace {

// The scan's answer is the list of games; what it had to leave out reaches the
// page as "scan-games-skipped" just before it.
json scanGames(const json& args) {
  ScanRun run{systemStorePlaces(), {}};
  json games = vxshell::scanAllLibraries(args.empty() ? json::array() : args[0], run);
  if (!run.skipped.empty()) {
    json skipped = json::array();
    for (const ScanSkip& s : run.skipped)
      skipped.push_back({{"source", s.source}, {"place", s.place}, {"reason", s.reason}});
    sendToUi("scan-games-skipped", skipped);
  }
  return games;
}


// ---------------------------------------------------------------- Input bridge

json ibListDevices(const json&) { return vxshell::listHidDevices(); }
json ibGetProfiles(const json&) { return loadInputProfiles(); }

json ibSaveProfiles(const json& args) {
  writeFile(inputProfilesPath(), serializeSettings(args[0]));
  return true;
}

// A start or stop by hand ends the game's automatic profile.
void clearAutoActivatedGamePath() {
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  autoActivatedGamePath.clear();
}

json ibStart(const json& args) {
  const json profile = (!args.empty() && args[0].is_object()) ? args[0] : json::object();
  if (isVigemBusInstalled()) {
    clearAutoActivatedGamePath();
    const bool ok = vxshell::startInputBridge(profile, "manuell", false);
    return json{{"ok", ok}};
  }
  updateSettings([](AppSettings& s) { s["inputBridgeSetupDeclined"] = false; });
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    pendingBridgeProfile = profile;
    pendingBridgeStart = true;
  }
  offerInputBridgeSetup();
  return json{{"ok", false}, {"setup", true}};
}

json ibStop(const json&) {
  clearAutoActivatedGamePath();
  vxshell::stopInputBridge("manuell");
  return true;
}

json ibSetProfile(const json& args) {
  InputMapping mapping = parseInputProfile(args[0]);
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  activeMapping = std::move(mapping);
  return true;
}

json ibMonitor(const json& args) {
  vxshell::setInputMonitor(!args.empty() && args[0].is_boolean() && args[0].get<bool>());
  return true;
}

json ibCapture(const json& args) {
  vxshell::setInputCapture(!args.empty() && args[0].is_boolean() && args[0].get<bool>());
  return true;
}

json ibStatus(const json&) { return vxshell::inputBridgeStatus(); }

json ibSelftest(const json&) {
  const int slot = static_cast<int>(virtualPadUserIndex.load());
  PadState p;
  if (slot >= 0 && osCalls().readPadState(slot, p)) {
    return json{{"ok", true}, {"slot", slot}, {"buttons", p.buttons}, {"lx", p.thumbLX}, {"ly", p.thumbLY},
                {"rx", p.thumbRX}, {"ry", p.thumbRY}, {"lt", p.leftTrigger}, {"rt", p.rightTrigger}};
  }
  return json{{"ok", false}};
}

json saveGames(const json& args) {
  saveLibraryText(args[0].get_ref<const std::string&>());
  return true;
}

const ChannelRecord kChannels[] = {
    {10, "save-games", str0, plain<saveGames>},
    {14, "scan-games", none, plain<scanGames>, ChannelRun::Worker},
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

std::span<const ChannelRecord> gamesChannels() { return channels::kChannels; }

}  // namespace vxshell
