// The shell core's own channels: settings, restart, hotkeys, the page's data
// files, its log line, pickers, caption buttons and web addresses.
#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "analysis/analysis.h"
#include "app/channels_host.h"
#include "app/integration_wiring.h"
#include "desktop/autostart.h"
#include "app/window.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"
#include "host/appstate.h"
#include "host/channel_helpers.h"
#include "host/uiqueue.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/streamlog.h"

namespace vxshell {

namespace channels {
namespace {
bool anyKeyStartsWith(const json& obj, std::string_view prefix) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (startsWith(it.key(), prefix)) return true;
  return false;
}

// A detached thread whose body never lets an exception out.
void runDetached(std::function<void()> body, const char* what) {
  // An exception that leaves a std::thread body ends the process, hence both handlers. The body is
  // moved into the thread, but what is kept as a bare pointer and must outlive it, as a string
  // literal does.
  std::thread([body = std::move(body), what] {
    try {
      body();
    } catch (const std::exception& e) {
      appendStreamLog(std::string(what) + ": Ausnahme " + e.what());
    } catch (...) {
      appendStreamLog(std::string(what) + ": Ausnahme");
    }
  }).detach();
}
// ---- Settings ----

json getAppSettings(const json&) { return loadSettings(); }

// Merges the changed keys into the stored settings, then applies the side effects of just those
// keys. Saving comes first, because later steps such as the analyze block load the settings again.
json setAppSettings(const json& args) {
  const json& change = args[0];
  updateSettings([&](AppSettings& s) {
    // A top-level key is replaced whole, so a nested object is not merged; keys absent from the
    // change keep their stored value.
    for (auto it = change.begin(); it != change.end(); ++it) s[it.key()] = it.value();
  });

  bool restart = false;
  for (auto it = change.begin(); it != change.end(); ++it) {
    if (startsWith(it.key(), "stream") && !streamNoRestartKey(it.key())) restart = true;
  }
  // The default of true means a change without streamAdaptive does not count as switching it off.
  // Only an explicit false, with a raised level and a running broadcast, resets the level and asks
  // for a restart.
  if (!settingValue<bool>(change, "streamAdaptive", true) && adaptiveState.level.load() > 0 && broadcastActive()) {
    resetAdaptiveLevel();
    restart = true;
  }
  // The restart goes through a timer rather than running inside this call. Without a broadcast
  // there is nothing to restart, and the new values are simply stored.
  if (restart && broadcastActive()) armTimer(IDT_STREAM_RESTART, 500);
  // The presence of the key decides here, not its value: switching autostart off must reach
  // setAutostart as well.
  if (change.contains("autostart") || change.contains("startMinimized")) setAutostart();
  if (change.contains("minimizeToTray")) {
    if (settingValue<bool>(change, "minimizeToTray", false))
      addShellTrayIcon();
    else
      removeShellTrayIcon();
  }
  if (anyKeyStartsWith(change, "osd")) {
    applyOsdEnabled();
    pushOsdConfig();
  }
  // The exchange is reached only when the change turns netStats on, so other changes leave the
  // flag alone. Once it is set, later calls see true and start no second setup thread.
  if (settingValue<bool>(change, "netStats", false) && !netStatsSetupStarted.exchange(true))
    runDetached(setupNetStats, "netStats");
  if (anyKeyStartsWith(change, "analyze")) {
    // The change may carry just one of the analyze keys, so the level is read from the merged
    // settings, with 1 when none is stored.
    const AppSettings fresh = loadSettings();
    analyzeSenseLevel = settingValue<int>(fresh, "analyzeSense", 1);
    applyAnalyzeOsdStyle();
  }
  return nullptr;
}

// ---- Restart ----

json restartApp(const json&) {
  // The page gets the reason as a flag of its own, streaming or spawnFailed, next to ok=false.
  if (broadcastActive()) return json{{"ok", false}, {"streaming", true}};
  const std::string exe = osCalls().executablePath();
  std::string dir = exe;
  const auto sep = dir.find_last_of(kPathSeparators);
  // The new process starts in the executable's folder: "/opt/vx/shell" gives "/opt/vx". A path
  // without separator gives an empty folder.
  dir = sep == std::string::npos ? std::string() : dir.substr(0, sep);
  // The new instance receives this process id so that it can wait for this one to end before it
  // takes over.
  const StartResult r =
      osCalls().startProcess(exe, {"--restart-wait", std::to_string(currentProcessId())}, dir);
  if (r.ok) {
    // Closing is requested only after the start succeeded; otherwise a failed start would leave
    // the user with no shell at all.
    postMainClose(true);
    return json{{"ok", true}};
  }
  appendStreamLog("restart-app: Start der neuen Instanz fehlgeschlagen, rc=" + std::to_string(r.code) +
                  " - App bleibt offen");
  return json{{"ok", false}, {"spawnFailed", true}};
}

// ---- Hotkeys ----

json setHotkey(const json& args) {
  const std::string binding = optString(args, 0);
  const std::string action = optString(args, 1);
  // An empty or unknown action falls through to the toggle hotkey.
  const char* key = "toggleHotkey";
  if (action == "osd") key = "osdHotkey";
  else if (action == "osdEdit") key = "osdEditHotkey";
  else if (action == "osdAb") key = "osdAbHotkey";
  else if (action == "stream") key = "streamHotkey";
  else if (action == "analyze") key = "analyzeHotkey";
  // The binding is stored before the reload, which is given no arguments and so cannot receive it
  // directly.
  updateSettings([&](AppSettings& s) { s[key] = binding; });
  reloadShellHotkeys();
  return json{{"ok", true}};
}

// ---- The page's data files ----

json savePrefs(const json& args) {
  writeFile(joinPath(appDataDir(), "prefs.json"), args[0].get_ref<const std::string&>());
  return true;
}

json rLog(const json& args) {
  // Anything but a string is dropped silently, so a bad log call from the page cannot raise an
  // error here.
  if (args.size() >= 1 && args[0].is_string()) appendStreamLog("ui: " + args[0].get<std::string>());
  return nullptr;
}

// ---- Pickers ----

json browseGame(const json&) {
  return osCalls().pickFile(PickRequest{"Spiel auswaehlen", false, "Spiele", "*.exe;*.lnk"});
}
json browseIcon(const json&) {
  return osCalls().pickFile(PickRequest{"Icon auswaehlen (.exe oder .ico)", false, "Icon-Dateien", "*.ico;*.exe"});
}
json browseScanFolder(const json&) { return osCalls().pickFile(PickRequest{"Ordner scannen", true, "", ""}); }

// ---- Windows ----

// The windows' native halves are UI-thread only: a call from elsewhere is
// posted to the UI thread.
void onUi(void (*f)()) {
  // A caller already on the UI thread gets the work done before onUi returns; from another thread
  // it is only queued. The true that the window channels return therefore does not prove that the
  // window has changed yet.
  if (onUiThread()) {
    f();
  } else {
    postUiTask(f);
  }
}

json toggleWindow(const json&) {
  onUi([] { toggleMainWindow(); });
  return true;
}
json minimizeWindow(const json&) {
  onUi(minimizeMainWindow);
  return true;
}
json toggleMaximize(const json&) {
  onUi(toggleMaximizeMainWindow);
  return true;
}
json closeWindow(const json&) {
  postMainClose(false);
  return true;
}
json wbCtl(const json& args) {
  // The handle is loaded once, so both checks look at the same value even if another thread
  // changes the atomic meanwhile.
  const WindowHandle w = workbenchWindow.load();
  if (w == 0 || !windowHandleAlive(w)) return nullptr;
  const std::string& op = args[0].get_ref<const std::string&>();
  // An unknown op does nothing and still returns true; null is kept for the case that there is no
  // live workbench window.
  if (op == "min") onUi(minimizeWorkbench);
  else if (op == "max") onUi(toggleMaximizeWorkbench);
  else if (op == "close") onUi(closeWorkbench);
  return true;
}

json shellOpenExternal(const json& args) {
  const std::string url = optString(args, 0);
  // Only an address that passes the check reaches the system. A refused one is logged, an empty
  // one is ignored, and the page gets true either way.
  if (isOpenableWebUrl(url)) {
    osCalls().openExternalUrl(url);
  } else if (!url.empty()) {
    appendStreamLog("shell-open-external: Adresse abgelehnt (nur http/https)");
  }
  return true;
}

// Rows marked obj0 or str0 belong to handlers that use args[0] without a check of their own;
// get_ref, for one, throws on a value that is not a string. Handlers in rows marked none ignore
// their arguments, test them or read them through optString. Keep the mark in step when a handler
// changes how it reads them.
const ChannelRecord kChannels[] = {
    {4, "restart-app", none, plain<restartApp>},
    {7, "get-app-settings", none, plain<getAppSettings>},
    {8, "set-app-settings", obj0, plain<setAppSettings>},
    {9, "set-hotkey", none, plain<setHotkey>},
    {11, "save-prefs", str0, plain<savePrefs>},
    {28, "r-log", none, plain<rLog>},
    {43, "browse-game", none, plain<browseGame>},
    {44, "browse-icon", none, plain<browseIcon>},
    {45, "browse-scan-folder", none, plain<browseScanFolder>},
    {80, "toggle-window", none, plain<toggleWindow>},
    {82, "minimize-window", none, plain<minimizeWindow>},
    {83, "toggle-maximize", none, plain<toggleMaximize>},
    {84, "close-window", none, plain<closeWindow>},
    {85, "wb-ctl", str0, plain<wbCtl>},
    {86, "shell-open-external", none, plain<shellOpenExternal>},
};

}  // namespace
}  // namespace channels

// The span points at a static array, so it stays valid for the life of the process.
std::span<const ChannelRecord> shellChannels() { return channels::kChannels; }

}  // namespace vxshell
