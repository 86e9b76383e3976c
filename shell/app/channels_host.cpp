/*
 * Collects the channel records of the shell core and the subsystems and installs them as one
 * table.
 */
#include "app/channels_host.h"

#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "app/window.h"
#include "games/art/art.h"
#include "games/games.h"
#include "games/input/input_channels.h"
#include "games/launch/launch.h"
#include "games/media/media.h"
#include "games/web/gameinfo.h"
#include "host/channels.h"
#include "overlay/overlay.h"
#include "streaming/connect/group.h"
#include "streaming/streaming.h"
#include "update/update.h"

namespace vxshell {

bool installShellChannels() {
  std::vector<ChannelRecord> records;
  // The order of these lists does not set the table's order, as each record carries its own
  // position. installChannels answers false for a repeated name or position.
  for (std::span<const ChannelRecord> owned :
       {shellChannels(), updateChannels(), streamingChannels(), groupChannels(), gamesChannels(), gameInfoChannels(), artChannels(),
        mediaChannels(), launchChannels(), inputBridgeChannels(), overlayChannels(), analysisChannels()})
    records.insert(records.end(), owned.begin(), owned.end());
  return installChannels(std::move(records));
}

}  // namespace vxshell
