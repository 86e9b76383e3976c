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

#include "host/channels.h"

namespace vxshell {

// The channels of the library page and the input bridge.
std::span<const ChannelRecord> gamesChannels();

using GameEntry = nlohmann::json;
using LaunchOptions = nlohmann::json;
using GameInfo = nlohmann::json;
using InputProfiles = nlohmann::json;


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


struct PadSlot {
  std::atomic<bool> connected{false};
  std::uint32_t packet = 0;
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0, rightTrigger = 0;
  std::int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
  std::uint64_t lastChangeTick = 0;
};
extern PadSlot padSlots[4];
extern std::atomic<std::uint64_t> padRescanAt;
extern std::atomic<std::int32_t> padRescanState;
extern std::atomic<std::int32_t> virtualPadUserIndex;
void logPadSlots();
void shutdownInputBridge();
nlohmann::json listHidDevices();

// input-profiles.json of the data folder, or the empty profile set.
InputProfiles loadInputProfiles();
std::string inputProfilesPath();
struct InputMapping {
  std::string vid, pid;
  nlohmann::json axes = nlohmann::json::array();
  nlohmann::json buttons = nlohmann::json::array();
  double axisToButtonThreshold = 0.7;
  double buttonToAxisValue = 1.0;
};
InputMapping parseInputProfile(const nlohmann::json& profile);
extern InputMapping activeMapping;
extern std::mutex bridgeProfileMutex;
extern std::string autoActivatedGamePath;
extern nlohmann::json pendingBridgeProfile;
extern bool pendingBridgeStart;
bool isVigemBusInstalled();
bool startInputBridge(const nlohmann::json& profile, const std::string& reason, bool checkSourceDevice);
void stopInputBridge(const std::string& reason);
void offerInputBridgeSetup();
void setInputMonitor(bool on);
void setInputCapture(bool on);
nlohmann::json inputBridgeStatus();

}  // namespace vxshell
