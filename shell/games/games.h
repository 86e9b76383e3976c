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

nlohmann::json launchGame(const nlohmann::json& args);
void pollLaunchedGames();
void watchExternalGames();
void pushGameRunning();
bool isGameRunning();
void handForegroundToGame();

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

nlohmann::json fetchCover(const std::string& name, const std::string& appId);
nlohmann::json msStoreCoverFor(const std::string& name);
nlohmann::json fetchHero(const std::string& name, const std::string& appId);
nlohmann::json fetchGameInfo(const std::string& name, const std::string& appId);
nlohmann::json fetchImageUrl(const std::string& address);
nlohmann::json searchSteam(const std::string& query, bool hero);
nlohmann::json searchMsStoreCovers(const std::string& query);
nlohmann::json searchSgdb(const std::string& query, const std::string& kind, const std::string& key);

std::string steamAppIdForExe(const std::string& exePath);
std::string steamAppIdByName(const std::string& name);
std::string xboxAppUserModelId(const std::string& exePath);
bool isProcessRunning(const std::string& exeName);
bool isProcessRunningUnder(const std::string& folder);
int isSteamAppRunning(const std::string& appId);  // 1 running, 0 not, 255 unreadable
std::string fileIconDataUrl(const std::string& path);
// The smallest image of a Steam app in Steam's library cache under
// steamFolder, as a JPEG data URL; "" when there is none.
std::string steamCacheIcon(const std::string& steamFolder, const std::string& appId);

struct HdrState {
  bool capable = false;
  bool enabled = false;
};
HdrState queryHdrState();
void setHdr(bool on);


// Appends "<UTC time>  <text>\n" to <folder>/playtime-log.txt.
void appendPlaytimeLog(const std::string& folder, const std::string& text);

}  // namespace vxshell
