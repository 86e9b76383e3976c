// Games: library, scanners, art, launch, play time, input bridge.
// Beyond the library file and the input profiles, these calls answer as on a PC
// where none of it is available: empty lists, null results, false, no-ops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "games/input/bridge.h"
#include "games/input/padslots.h"
#include "games/input/profiles.h"
#include "games/input/reader.h"
#include "host/channels.h"

namespace vxshell {

// The channels of the library page.
std::span<const ChannelRecord> gamesChannels();

using GameEntry = nlohmann::json;
using LaunchOptions = nlohmann::json;
using GameInfo = nlohmann::json;


// The library scan of this machine: every store, then the player's folders
// (stores/scanners.h).
nlohmann::json scanAllLibraries(const nlohmann::json& folders);
// games.json of the data folder. While its text cannot be read: the last good
// library of this process, else (after a restart) the rescue copy
// games.json.vorher that the save of a broken text left; else an empty list.
nlohmann::json readLibraryGames();
// Stores the page's library text as games.json. Before a text that would
// shrink a library of three or more games below half, or that is no list at
// all, replaces it, the old library goes to games.json.vorher (logged).
void saveLibraryText(const std::string& text);

int isSteamAppRunning(const std::string& appId);  // 1 running, 0 not, 255 unreadable


}  // namespace vxshell
