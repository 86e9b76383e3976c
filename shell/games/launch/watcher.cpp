// The launch watcher: follows each launch from the start until its game ends,
// hands the foreground to the game's window, notices starts that never happen,
// and reports the play session.
//
// A tick holds shellStateMutex only to read and change the records. What it
// has to do outside them (HDR switches, log lines, foreground calls, events) is
// collected as steps and done after the lock is released, in order.
#include <functional>
#include <mutex>
#include <vector>

#include "base/fileutil.h"
#include "base/shellstate.h"
#include "games/games.h"
#include "games/launch/hdr.h"
#include "games/launch/launch.h"
#include "games/launch/playtimelog.h"
#include "games/stores/steamclient.h"
#include "host/appstate.h"
#include "host/events.h"

namespace vxshell {

using nlohmann::json;

namespace {

using Steps = std::vector<std::function<void()>>;

// What the tick needs to know of a launch without the lock.
struct Probe {
  std::uint64_t id;
  std::string exeName, folder, steamAppId;
  bool isLnk;
};

bool alive(const Probe& p) {
  if (!p.steamAppId.empty() && isSteamAppRunning(p.steamAppId) == 1) return true;
  if (isProcessRunning(p.exeName)) return true;
  return !p.isLnk && isProcessRunningUnder(p.folder);
}

void watchExit(LaunchEntry& e) {
  std::uint32_t pid = findPidByExeName(e.exeName);
  if (pid == 0 && !e.isLnk) pid = findPidUnderFolder(e.folder);
  if (pid != 0) e.exitWait = ExitWait::start(pid, onGameProcessExit);
}

LaunchEntry* entryById(std::uint64_t id) {
  for (LaunchEntry& e : launchedGames)
    if (e.id == id && !e.ended) return &e;
  return nullptr;
}

// The foreground hand-over of a launch whose window may show up now.
void handForeground(std::uint64_t id, std::uint32_t pid, const std::string& dataDir) {
  const launch_os::Handover h = launch_os::handForegroundTo(pid);
  if (h == launch_os::Handover::NoWindowYet) return;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (LaunchEntry* e = entryById(id)) e->foregroundHandedOver = true;
  }
  if (h == launch_os::Handover::HandedOver) appendPlaytimeLog(dataDir, "FOREGROUND an das Spielfenster uebergeben");
}

void maybeHandForeground(const LaunchEntry& e, std::uint64_t now, const std::string& dataDir, Steps& steps) {
  if (e.foregroundHandedOver || e.pid() == 0 || e.graceUntil < now) return;
  steps.push_back([id = e.id, pid = e.pid(), dataDir] { handForeground(id, pid, dataDir); });
}

void switchHdrOff(Steps& steps) {
  steps.push_back([] {
    setHdr(false);
    sendToUi("hdr-status", false);
  });
}

// The end of a launch. shellStateMutex held; the wait is handed to `released`
// so that it ends after the lock.
void endLaunchedGame(LaunchEntry& e, bool withSession, std::uint64_t now, Steps& steps,
                     std::vector<std::unique_ptr<ExitWait>>& released) {
  released.push_back(std::move(e.exitWait));
  std::string lower = e.exeName;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::erase(launchedExeNames, lower);
  if (e.hdrSwitched) {
    e.hdrSwitched = false;
    hdrSwitchedForGame.store(false);
    switchHdrOff(steps);
  }
  steps.push_back([path = e.path] { autoStopInputBridge(path); });
  if (withSession && e.startTick != 0) {
    const json session{{"gamePath", e.path}, {"durationMs", now - e.startTick}};
    steps.push_back([session] { sendToUi("play-session", session); });
  }
  steps.push_back([] { sendToUi("launch-status", "idle"); });
  e.ended = true;
}

void log(Steps& steps, const std::string& dataDir, std::string line) {
  steps.push_back([dataDir, line = std::move(line)] { appendPlaytimeLog(dataDir, line); });
}

int lastGameRunning = -1;  // UI thread

}  // namespace

void onGameProcessExit() {
  UiMessage m;
  m.id = WM_SHELL_GAME_REFRESH;
  postWindowMessage(mainWindow.load(), std::move(m));
}

void pollLaunchedGames() {
  const std::string dataDir = appDataDir();
  std::vector<Probe> probes;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    for (const LaunchEntry& e : launchedGames)
      if (!e.ended) probes.push_back(Probe{e.id, e.exeName, e.folder, e.steamAppId, e.isLnk});
  }
  std::vector<std::pair<std::uint64_t, bool>> seen;
  for (const Probe& p : probes) seen.emplace_back(p.id, alive(p));

  const std::uint64_t now = gameClockMs();
  Steps steps;
  std::vector<std::unique_ptr<ExitWait>> released;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    for (const auto& [id, isAlive] : seen) {
      LaunchEntry* found = entryById(id);
      if (!found) continue;
      LaunchEntry& e = *found;
      if (e.started && isAlive) {
        e.missCount = 0;
        maybeHandForeground(e, now, dataDir, steps);
        if (e.exitWait && e.exitWait->exited()) released.push_back(std::move(e.exitWait));
        // A starter process may have ended while the game runs on in another.
        if (!e.exitWait) watchExit(e);
      } else if (e.started) {
        if (++e.missCount >= 2) {
          log(steps, dataDir, "ENDED - Dauer " + std::to_string((now - e.startTick) / 1000) + "s");
          endLaunchedGame(e, true, now, steps, released);
        }
      } else if (isAlive) {
        e.started = true;
        e.startTick = now;
        e.missCount = 0;
        watchExit(e);
        e.graceUntil = now + 60000;
        maybeHandForeground(e, now, dataDir, steps);
        steps.push_back([] { sendToUi("launch-status", "running"); });
        steps.push_back([path = e.path] { autoStartInputBridge(path); });
        // Back after an idle mark that had switched HDR off.
        if (e.useHdr && e.hdrWasOff && !e.hdrSwitched && !hdrSwitchedForGame.exchange(true)) {
          e.hdrSwitched = true;
          steps.push_back([] {
            setHdr(true);
            sendToUi("hdr-status", true);
          });
        }
        log(steps, dataDir, "STARTED nach +" + std::to_string((now - e.launchTick) / 1000) + "s");
      } else {
        const std::uint64_t age = now - e.launchTick;
        if (!e.idleReported && age > 30000) {
          e.idleReported = true;
          steps.push_back([] { sendToUi("launch-status", "idle"); });
          if (e.hdrSwitched) {
            e.hdrSwitched = false;
            hdrSwitchedForGame.store(false);
            switchHdrOff(steps);
            log(steps, dataDir, "HDR aus nach 30s ohne Start-Erkennung");
          }
        }
        if (age > 120000) {
          log(steps, dataDir, "TIMEOUT - nie erkannt nach " + std::to_string(age / 1000) + "s.");
          endLaunchedGame(e, false, now, steps, released);
        }
      }
    }
    std::erase_if(launchedGames, [](const LaunchEntry& e) { return e.ended; });
  }
  released.clear();
  for (const auto& step : steps) step();

  // The next tick: every second while a running game has no wait or a grace
  // time is open, else every four seconds; none once the list is empty.
  bool empty = false, fast = false;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    empty = launchedGames.empty();
    for (const LaunchEntry& e : launchedGames) {
      if (e.ended) continue;
      if (e.started && (!e.exitWait || e.exitWait->exited())) fast = true;
      if (!e.foregroundHandedOver && e.graceUntil != 0 && e.graceUntil > now) fast = true;
    }
  }
  if (empty) killTimer(IDT_LAUNCH_WATCH);
  else armTimer(IDT_LAUNCH_WATCH, fast ? 1000 : 4000);
}

bool isGameRunning() {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  for (const LaunchEntry& e : launchedGames)
    if (e.started && !e.ended) return true;
  return !externalGames.empty();
}

void pushGameRunning() {
  const int running = isGameRunning() ? 1 : 0;
  if (running == lastGameRunning) return;
  lastGameRunning = running;
  sendToUi("game-running", running == 1);
}

}  // namespace vxshell
