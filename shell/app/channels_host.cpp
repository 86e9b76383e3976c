#include "app/channels_host.h"

#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "app/window.h"
#include "games/games.h"
#include "games/input/input_channels.h"
#include "host/channels.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"
#include "update/update.h"

namespace vxshell {

bool installShellChannels() {
  std::vector<ChannelRecord> records;
  for (std::span<const ChannelRecord> owned :
       {shellChannels(), updateChannels(), streamingChannels(), gamesChannels(), inputBridgeChannels(), overlayChannels(), analysisChannels()})
    records.insert(records.end(), owned.begin(), owned.end());
  return installChannels(std::move(records));
}

}  // namespace vxshell
