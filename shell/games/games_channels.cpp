// The channels of the library page.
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


json saveGames(const json& args) {
  saveLibraryText(args[0].get_ref<const std::string&>());
  return true;
}

const ChannelRecord kChannels[] = {
    {10, "save-games", str0, plain<saveGames>},
    {14, "scan-games", none, plain<scanGames>, ChannelRun::Worker},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> gamesChannels() { return channels::kChannels; }

}  // namespace vxshell
