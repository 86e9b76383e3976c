#include "app/channels_host.h"

#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "app/seams.h"
#include "app/window.h"
#include "games/games.h"
#include "host/channels.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"
#include "update/update.h"

bool installShellChannels() {
  std::vector<ChannelRecord> records;
  for (std::span<const ChannelRecord> owned :
       {shellChannels(), updateChannels(), streamingChannels(), gamesChannels(), overlayChannels(), analysisChannels()})
    records.insert(records.end(), owned.begin(), owned.end());
  return installChannels(std::move(records));
}

void installChannelServices() {
  ChannelServices& s = channelServices();

  // --- Shell host ---
  s.quitShell = [] { postMainClose(true); };

  // --- Tray, autostart and hotkeys: through the seams that start-up fills ---
  s.setAutostart = [] { laterParts().setAutostart(); };
  s.trayIconAdd = [] { laterParts().trayIconAdd(); };
  s.trayIconRemove = [] { laterParts().trayIconRemove(); };
  s.reloadHotkeys = [] { laterParts().reloadHotkeys(); };
}
