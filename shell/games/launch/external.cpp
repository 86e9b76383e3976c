// The external-game detection: a game of the library that runs without a
// launch of the shell is followed like one of its own launches, from the first
// tick that sees its program to the third tick in a row without it.
//
// As in the launch watcher, the lock guards the records only; HDR switches,
// log lines and events run after it is released.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "base/fileutil.h"
#include "base/shellstate.h"
#include "games/games.h"
#include "games/launch/hdr.h"
#include "games/launch/launch.h"
#include "games/launch/playtimelog.h"
#include "host/appstate.h"
#include "host/events.h"

namespace vxshell {

using nlohmann::json;

std::map<std::string, ExternalGame> externalGames;
std::map<std::string, std::string> shortcutTargetCache;

namespace {

using Steps = std::vector<std::function<void()>>;

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string textOf(const json& game, const char* key) {
  const auto it = game.find(key);
  return it != game.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Candidate {
  std::string path, name, exe;
  bool hdr = false;
};

// The program name that a library path is followed by; "" when it is not
// followed (yet). A shortcut is resolved at its first sight and followed from
// the next tick on.
std::string followedName(const std::string& path) {
  const std::string lower = asciiLower(path);
  if (isShortcutPath(path)) {
    {
      std::lock_guard<std::mutex> lock(shellStateMutex);
      const auto hit = shortcutTargetCache.find(path);
      if (hit != shortcutTargetCache.end()) return hit->second;
    }
    const std::string target = shortcutTarget(path);
    std::string name = lowerName(exeNameFor(path));
    // A target that is no program (a document, a folder) is not followed.
    if (!target.empty() && !isProgramPath(target)) name.clear();
    std::lock_guard<std::mutex> lock(shellStateMutex);
    shortcutTargetCache.emplace(path, std::move(name));
    return std::string();
  }
  if (!isProgramPath(path)) return std::string();
  return lowerName(fileNameOf(lower));
}

void watchExternalExit(ExternalGame& g, const std::string& exe) {
  g.exitWait = ExitWait::start(findPidByExeName(exe), onGameProcessExit);
}

void log(Steps& steps, const std::string& dataDir, std::string line) {
  steps.push_back([dataDir, line = std::move(line)] { appendPlaytimeLog(dataDir, line); });
}

}  // namespace

void pushExternalRunning() {
  json paths = json::array();
  for (const auto& [name, game] : externalGames) paths.push_back(game.path);
  sendToUi("external-running", paths);
}

void watchExternalGames() {
  const std::set<std::string> running = runningExeNames();
  // A snapshot that yields nothing ends no game.
  if (running.empty()) return;
  const std::string dataDir = appDataDir();
  std::vector<Candidate> candidates;
  for (const json& game : readLibraryGames()) {
    if (!game.is_object()) continue;
    Candidate c{textOf(game, "path"), textOf(game, "name"), std::string(), false};
    if (c.path.empty()) continue;
    const auto hdr = game.find("hdr");
    c.hdr = hdr != game.end() && hdr->is_boolean() && hdr->get<bool>();
    c.exe = followedName(c.path);
    if (!c.exe.empty()) candidates.push_back(std::move(c));
  }

  const std::uint64_t now = gameClockMs();
  Steps steps;
  std::vector<std::unique_ptr<ExitWait>> released;
  bool fast = false;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    for (const Candidate& c : candidates) {
      if (std::find(launchedExeNames.begin(), launchedExeNames.end(), c.exe) != launchedExeNames.end() ||
          externalGames.count(c.exe) || !running.count(c.exe))
        continue;
      ExternalGame g;
      g.path = c.path;
      g.name = c.name;
      g.startTick = now;
      log(steps, dataDir, "EXTERN erkannt: " + c.exe + " (" + c.name + ") hdr=" + (c.hdr ? "true" : "false"));
      if (c.hdr && !hdrSwitchedForGame.exchange(true)) {
        // Switched back at the end only when it was off before the game.
        g.hdrSwitched = true;
        steps.push_back([exe = c.exe] {
          const HdrState before = queryHdrState();
          if (before.capable && !before.enabled) {
            setHdr(true);
            sendToUi("hdr-status", true);
            return;
          }
          std::lock_guard<std::mutex> relock(shellStateMutex);
          const auto it = externalGames.find(exe);
          if (it != externalGames.end() && it->second.hdrSwitched) {
            it->second.hdrSwitched = false;
            hdrSwitchedForGame.store(false);
          }
        });
      }
      watchExternalExit(g, c.exe);
      externalGames.emplace(c.exe, std::move(g));
      pushExternalRunning();
      steps.push_back([path = c.path] { autoStartInputBridge(path); });
    }
    for (auto it = externalGames.begin(); it != externalGames.end();) {
      ExternalGame& g = it->second;
      if (running.count(it->first)) {
        g.missCount = 0;
        if (g.exitWait && g.exitWait->exited()) released.push_back(std::move(g.exitWait));
        if (!g.exitWait) watchExternalExit(g, it->first);
        if (!g.exitWait) fast = true;
        ++it;
        continue;
      }
      if (++g.missCount < 3) {
        fast = true;
        ++it;
        continue;
      }
      released.push_back(std::move(g.exitWait));
      const ExternalGame ended{g.path, g.name, g.startTick, g.missCount, g.hdrSwitched, nullptr};
      it = externalGames.erase(it);
      pushExternalRunning();
      log(steps, dataDir, "EXTERN beendet: " + ended.path + " Dauer " + std::to_string((now - ended.startTick) / 1000) + "s");
      if (ended.hdrSwitched) {
        hdrSwitchedForGame.store(false);
        steps.push_back([] {
          setHdr(false);
          sendToUi("hdr-status", false);
        });
      }
      steps.push_back([path = ended.path] { autoStopInputBridge(path); });
      const json session{{"gamePath", ended.path}, {"durationMs", now - ended.startTick}};
      steps.push_back([session] { sendToUi("play-session", session); });
    }
  }
  released.clear();
  for (const auto& step : steps) step();
  armTimer(IDT_EXTERNAL_GAMES, fast ? 1000 : 2000);
}

}  // namespace vxshell
