#include "games/games.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/fileutil.h"
#include "base/streamlog.h"

namespace vxshell {

using nlohmann::json;






PadSlot padSlots[4];
std::atomic<std::uint64_t> padRescanAt{0};
std::atomic<std::int32_t> padRescanState{0};
std::atomic<std::int32_t> virtualPadUserIndex{-1};
void logPadSlots() {
  // No pad reader yet: no slot is ever connected, and a requested scan ends.
  if (padRescanState.load() >= 1) padRescanState.store(0);
}
void shutdownInputBridge() {}
json listHidDevices() { return json::array(); }

InputMapping parseInputProfile(const json&) { return {}; }
InputMapping activeMapping;
std::mutex bridgeProfileMutex;
std::string autoActivatedGamePath;
json pendingBridgeProfile = json::object();
bool pendingBridgeStart = false;
bool isVigemBusInstalled() { return false; }
bool startInputBridge(const json&, const std::string&, bool) { return false; }
void stopInputBridge(const std::string&) {}
void offerInputBridgeSetup() {}
void setInputMonitor(bool) {}
void setInputCapture(bool) {}
json inputBridgeStatus() { return {{"active", false}, {"busInstalled", false}, {"slot", -1}}; }

json readLibraryGames() {
  static std::mutex libraryMutex;
  static json lastGoodLibrary;
  const std::string dir = appDataDir();
  const std::string text = readTextFile(joinPath(dir, "games.json"));
  json parsed = json::parse(text, nullptr, false);
  // A broken library file of an earlier run: its rescue copy is the last good
  // library (a missing file is a new library, not a broken one).
  json rescue;
  if (!parsed.is_array() && !text.empty()) {
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(libraryMutex);
      known = lastGoodLibrary.is_array();
    }
    if (!known) rescue = json::parse(readTextFile(joinPath(dir, "games.json.vorher")), nullptr, false);
  }
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (parsed.is_array()) {
    lastGoodLibrary = parsed;
    return parsed;
  }
  if (!lastGoodLibrary.is_array() && rescue.is_array()) lastGoodLibrary = std::move(rescue);
  if (lastGoodLibrary.is_array()) {
    appendStreamLog("readLibraryGames: games.json nicht lesbar -> letzter guter Stand (" +
                    std::to_string(lastGoodLibrary.size()) + " Spiele)");
    return lastGoodLibrary;
  }
  return json::array();
}

void saveLibraryText(const std::string& text) {
  const json parsed = json::parse(text, nullptr, false);
  const json old = readLibraryGames();
  const std::string dir = appDataDir();
  if (old.is_array()) {
    const std::size_t oldCount = old.size();
    bool keep = false;
    std::string line;
    if (parsed.is_array()) {
      if (oldCount >= 3 && parsed.size() * 2 < oldCount) {
        keep = true;
        line = "save-games: Bibliothek schrumpft " + std::to_string(oldCount) + " -> " +
               std::to_string(parsed.size()) + " - alter Stand in games.json.vorher gesichert";
      }
    } else if (oldCount > 0) {
      // A text that is no library would replace the whole library: keep a copy.
      keep = true;
      line = "save-games: neuer Stand ist keine gueltige Liste - alter Stand (" + std::to_string(oldCount) +
             " Spiele) in games.json.vorher gesichert";
    }
    if (keep) {
      writeFile(joinPath(dir, "games.json.vorher"), old.dump(-1, ' ', false, json::error_handler_t::replace));
      appendStreamLog(line);
    }
  }
  writeFile(joinPath(dir, "games.json"), text);
}

InputProfiles loadInputProfiles() {
  json parsed = json::parse(readTextFile(inputProfilesPath()), nullptr, false);
  if (parsed.is_object()) return parsed;
  return json{{"profiles", json::object()}, {"gameLinks", json::object()}, {"defaultProfile", nullptr}};
}

std::string inputProfilesPath() { return joinPath(appDataDir(), "input-profiles.json"); }

}  // namespace vxshell
