// The channels of the HDR switch, the game launch and the running state.
#include "games/launch/hdr.h"
#include "games/launch/launch.h"
#include "host/channel_helpers.h"
#include "host/events.h"
#include "host/oscalls.h"

namespace vxshell {

namespace channels {
namespace {

json hdrState(const json&) {
  const HdrState r = queryHdrState();
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

// The state is read again after the switch, so the reply and the hdr-status event carry what the
// display now reports, not what was asked for. Without a capable display nothing is switched and
// no event goes out.
json hdrToggle(const json&) {
  HdrState r = queryHdrState();
  if (!r.capable) return json{{"capable", false}, {"enabled", false}};
  setHdr(!r.enabled);
  r = queryHdrState();
  sendToUi("hdr-status", r.enabled);
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

json launchGameChannel(const json& args) { return vxshell::launchGame(args); }

json openGameFolder(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  // An empty path or one with a double quote in it opens nothing; the reply is true either way.
  if (!path.empty() && path.find('"') == std::string::npos) osCalls().showInFolder(path);
  return true;
}

json gameRunningRead(const json&) { return vxshell::isGameRunning(); }

// launch-game runs as Worker because a launch that turns HDR on can wait seconds for the display.
const ChannelRecord kChannels[] = {
    {5, "hdr-state", none, plain<hdrState>},
    {6, "hdr-toggle", none, plain<hdrToggle>},
    {12, "launch-game", str0, plain<launchGameChannel>, ChannelRun::Worker},
    {13, "open-game-folder", str0, plain<openGameFolder>},
    {77, "game-running-read", none, plain<gameRunningRead>},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> launchChannels() { return channels::kChannels; }

}  // namespace vxshell
