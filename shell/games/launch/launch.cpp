// Starting a game of the library: the refusal while another game runs, the HDR
// switch before the start, the start by the game's kind and the record that the
// launch watcher follows.
#include "games/launch/launch.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "games/games.h"
#include "games/launch/hdr.h"
#include "games/launch/playtimelog.h"
#include "games/stores/steamclient.h"
#include "host/appstate.h"
#include "host/events.h"

namespace vxshell {

using nlohmann::json;

std::vector<LaunchEntry> launchedGames;
std::vector<std::string> launchedExeNames;

namespace {

std::atomic<std::uint64_t (*)()> gameClock{nullptr};
std::uint64_t nextLaunchId = 1;  // guarded by shellStateMutex
// The path of a launch between its refusal check and its record: a second
// launch meanwhile is refused as if the first one ran already. Guarded by
// shellStateMutex.
std::optional<std::string> launchInProgress;

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool containsNoCase(const std::string& text, const std::string& part) {
  return asciiLower(text).find(asciiLower(part)) != std::string::npos;
}

std::string folderOf(const std::string& path) {
  const auto sep = path.find_last_of(kPathSeparators);
  return sep == std::string::npos ? path : path.substr(0, sep);
}

// The path of the launch or external game that blocks a new launch, "" when
// none. shellStateMutex held.
std::string blockingPathLocked() {
  for (const LaunchEntry& e : launchedGames)
    if (!e.ended && (e.started || !e.idleReported)) return e.path;
  if (launchInProgress) return *launchInProgress;
  if (!externalGames.empty()) return externalGames.begin()->second.path;
  return std::string();
}

// The library's name of the game at that path, else the path itself.
std::string libraryNameOf(const std::string& path) {
  for (const json& g : readLibraryGames()) {
    if (!g.is_object()) continue;
    const auto p = g.find("path");
    if (p == g.end() || !p->is_string() || p->get_ref<const std::string&>() != path) continue;
    const auto n = g.find("name");
    if (n != g.end() && n->is_string() && !n->get_ref<const std::string&>().empty()) return n->get<std::string>();
    break;
  }
  return path;
}

// A launch option of the page: absent, or of its type.
template <typename T>
std::optional<T> option(const json& options, const char* key, T fallback, bool& wrongType) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    if (it->is_string()) return it->get<std::string>();
  }
  wrongType = true;
  return std::nullopt;
}

// The kind that the log names: every Steam game is "steam", also when it was
// started elevated.
const char* kindName(bool xbox, launch_os::Kind kind, const std::string& steamAppId) {
  if (xbox) return "xbox";
  if (!steamAppId.empty()) return "steam";
  return kind == launch_os::Kind::Shortcut ? "lnk" : "direct";
}

}  // namespace

std::uint64_t gameClockMs() {
  const auto clock = gameClock.load();
  return clock ? clock() : tickMs();
}

void setGameClock(std::uint64_t (*clock)()) { gameClock.store(clock); }

std::vector<std::string> splitLaunchArgs(const std::string& text) {
  static const std::regex token(R"("[^"]*"|\S+)");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    std::string t = it->str();
    if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::string steamLaunchUrl(const std::string& appId, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return "steam://rungameid/" + appId;
  std::string joined;
  for (const std::string& t : tokens) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  return "steam://run/" + appId + "//" + urlEncode(joined);
}

std::string xboxAppUserModelId(const std::string& exePath) { return launch_os::xboxAppUserModelId(exePath); }

json launchGame(const json& args) {
  const std::string path = args.at(0).get<std::string>();
  const std::string dataDir = appDataDir();

  // Refusal while a game runs or another launch is on its way.
  std::string blocking;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    blocking = blockingPathLocked();
    if (blocking.empty()) launchInProgress = path;
  }
  if (!blocking.empty()) {
    appendPlaytimeLog(dataDir, "LAUNCH abgelehnt - es laeuft bereits: " + blocking);
    return json{{"success", false}, {"error", "\"" + libraryNameOf(blocking) + "\" laeuft bereits - bitte zuerst beenden."}};
  }
  auto release = [] {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    launchInProgress.reset();
  };

  const json options = args.size() > 1 && args[1].is_object() ? args[1] : json::object();
  bool wrongType = false;
  const std::optional<bool> useHdr = option<bool>(options, "useHdr", false, wrongType);
  const std::optional<bool> admin = option<bool>(options, "admin", false, wrongType);
  const std::optional<std::string> argText = option<std::string>(options, "args", std::string(), wrongType);
  if (wrongType) {
    release();
    return nullptr;
  }
  const std::vector<std::string> tokens = splitLaunchArgs(*argText);

  bool hdrWasOff = false;
  try {
    if (*useHdr) {
      // Switched back at the game's end only when it was off before.
      const HdrState before = queryHdrState();
      hdrWasOff = before.capable && !before.enabled;
      setHdr(true);
      if (hdrWasOff) hdrSwitchedForGame.store(true);
      sendToUi("hdr-status", true);
      sendToUi("launch-status", "hdr-wait");
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    sendToUi("launch-status", "launching");
    launch_os::allowForegroundTakeover();

    LaunchEntry entry;
    entry.path = path;
    entry.folder = folderOf(path);
    entry.isLnk = isShortcutPath(path);
    entry.useHdr = *useHdr;
    entry.hdrWasOff = hdrWasOff;
    entry.hdrSwitched = hdrWasOff;

    launch_os::Start start;
    start.target = path;
    start.folder = entry.folder;
    const bool xbox = containsNoCase(path, std::string(1, kPathSeparator) + "XboxGames" + kPathSeparator);
    if (xbox) {
      const std::string id = xboxAppUserModelId(path);
      if (!id.empty()) {
        start.kind = launch_os::Kind::Xbox;
        start.target = id;
        start.folder.clear();
      } else {
        start.args = tokens;
      }
    } else {
      entry.steamAppId = steamAppIdForExe(path);
      if (!entry.steamAppId.empty() && !*admin) {
        start.kind = launch_os::Kind::Steam;
        start.target = steamLaunchUrl(entry.steamAppId, tokens);
        start.folder.clear();
      } else if (entry.isLnk) {
        start.kind = launch_os::Kind::Shortcut;
        start.folder.clear();
      } else {
        start.kind = *admin ? launch_os::Kind::Elevated : launch_os::Kind::Direct;
        start.args = tokens;
      }
    }
    launch_os::start(start);

    entry.exeName = exeNameFor(path);
    entry.launchTick = gameClockMs();
    appendPlaytimeLog(dataDir, "LAUNCH " + entry.exeName + " kind=" +
                                   kindName(xbox, start.kind, entry.steamAppId) + " appid=" +
                                   (entry.steamAppId.empty() ? "-" : entry.steamAppId));
    const std::string lowerExe = asciiLower(entry.exeName);
    std::unique_ptr<ExitWait> takenOver;
    {
      std::lock_guard<std::mutex> lock(shellStateMutex);
      launchedExeNames.push_back(lowerExe);
      // The external detection may have seen the new process before this record.
      const auto ext = externalGames.find(lowerExe);
      if (ext != externalGames.end()) {
        sendToUi("play-session",
                 json{{"gamePath", ext->second.path}, {"durationMs", gameClockMs() - ext->second.startTick}});
        takenOver = std::move(ext->second.exitWait);
        externalGames.erase(ext);
        pushExternalRunning();
      }
      entry.id = nextLaunchId++;
      launchedGames.push_back(std::move(entry));
      launchInProgress.reset();
    }
    armTimer(IDT_LAUNCH_WATCH, 4000);
    return json{{"success", true}};
  } catch (const std::exception& e) {
    appendStreamLog(std::string("launch-game: Startfehler (") + e.what() + ")");
  } catch (...) {
    appendStreamLog("launch-game: Startfehler");
  }
  if (hdrWasOff) {
    setHdr(false);
    hdrSwitchedForGame.store(false);
    sendToUi("hdr-status", false);
  }
  sendToUi("launch-status", "idle");
  release();
  return json{{"success", false}, {"error", "Startfehler"}};
}

}  // namespace vxshell
