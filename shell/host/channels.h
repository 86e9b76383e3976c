// The page channels: the registry that every subsystem registers its channels
// in (one record each), the dispatcher over it, and ChannelServices.
//
// What a channel needs from other parts of the shell goes through
// ChannelServices. Each entry starts with the behaviour of a PC without that
// part (no overlay, no broadcast, no games services, no tray, ...) or, for the
// few operating-system calls this file owns (pickers, opening web addresses,
// starting the shell again), with the real implementation; start-up
// (installChannelServices) connects the rest, and tests replace entries to
// watch the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/gamepad.h"
#include "host/appstate.h"

// ---------------------------------------------------------------- registry

// How a channel runs: inline on the UI thread, on a worker thread of its own,
// or synchronously in the dispatcher before the table (the page's sendSync
// channels, reachable by invoke too).
enum class ChannelRun { Inline, Worker, Synchronous };

using ChannelTest = bool (*)(const nlohmann::json& args);
using ChannelHandler = nlohmann::json (*)(const std::string& channel, const nlohmann::json& args);

// One channel as its owner registers it.
struct ChannelRecord {
  int position = 0;          // place in the table: names are tested in this order
  const char* name = "";     // exact name, or the prefix of a family
  ChannelTest test = nullptr;  // the argument test; a refused call answers null
  ChannelHandler handler = nullptr;
  ChannelRun run = ChannelRun::Inline;
  std::span<const char* const> family{};  // not empty: a prefix entry and its members
};

// A handler that needs only the arguments.
template <nlohmann::json (*F)(const nlohmann::json&)>
nlohmann::json plain(const std::string&, const nlohmann::json& args) {
  return F(args);
}

// Installs the channel table made of the records (any order; sorted by
// position) plus the dispatcher's own synchronous channels. Called on the UI
// thread before pages run; a later call replaces the table (tests). False when
// a name or position repeats or a prefix entry is not inline: the table is
// installed all the same, and the log names the record.
bool installChannels(std::vector<ChannelRecord> records);

// True for an exact channel name whose record runs on a worker.
bool isWorkerChannel(std::string_view channel);

struct PickRequest {
  std::string title;
  bool folder = false;      // folder picker instead of a file picker
  std::string filterName;   // e.g. "Spiele"; empty: no filter
  std::string pattern;      // e.g. "*.exe;*.lnk"
};

struct HdrReading {
  bool capable = false;
  bool enabled = false;
};

struct AdlAdapter {
  int index = 0;
  std::string name;
  bool dedicated = false;
};

struct OsdBoundsValue {
  int w = 0, h = 0;
  std::string corner = "tl";
  bool horiz = false;
};

struct AnalysisBoundsValue {
  int w = 0, h = 0;
  bool known = false;
};

// The result code of a process start: ok, and the platform's value for the log.
struct StartResult {
  bool ok = false;
  long code = 0;
};

struct ChannelServices {
  using json = nlohmann::json;
  template <class T>
  using fn = std::function<T>;

  // --- Main window, events, application messages (shell host) ---
  fn<void(const std::string& channel, const json& payload)> sendToUi = [](const std::string&, const json&) {};
  fn<void()> toggleMainWindow = [] {};
  fn<void()> minimizeMainWindow = [] {};
  fn<void()> toggleMaximizeMainWindow = [] {};
  fn<void()> closeMainWindow = [] {};  // posts WM_CLOSE
  fn<void()> quitShell = [] {};        // sets quitRequested, then posts WM_CLOSE
  fn<bool()> workbenchOpen = [] { return false; };
  fn<void()> workbenchMinimize = [] {};
  fn<void()> workbenchToggleMaximize = [] {};
  fn<void()> workbenchClose = [] {};
  fn<void(ShellAction action)> postShellAction = [](ShellAction) {};  // WM_SHELL_ACTION to the main window

  // --- Streaming (broadcast state, restart timer, adaptive level, its channels) ---
  fn<bool()> broadcastActive = [] { return false; };
  fn<void()> armStreamRestartTimer = [] {};  // timer 104, 500 ms, once
  fn<int()> adaptiveLevel = [] { return 0; };
  fn<void()> resetAdaptiveLevel = [] {};  // level, up-probe tick and probe block to 0

  // --- Tray, autostart, hotkeys ---
  fn<void()> setAutostart = [] {};
  fn<void()> trayIconAdd = [] {};
  fn<void()> trayIconRemove = [] {};
  fn<void()> reloadHotkeys = [] {};

  // --- Installer update ---
  fn<void(bool manual)> startUpdateCheck = [](bool) {};
  fn<std::string()> pendingUpdateUrl = [] { return std::string(); };
  fn<void()> downloadUpdate = [] {};  // thread body; the running flag is cleared after it
  fn<std::string()> downloadedInstallerPath = [] { return std::string(); };
  fn<bool(const std::string& path)> verifySignedBinary = [](const std::string&) { return false; };
  fn<void(const std::string& path)> startInstaller;  // runs the installer silently ("/S")

  // --- Operating system (real implementations by default) ---
  fn<json(const PickRequest&)> pickFile;                        // path (UTF-8) or null
  fn<void(const std::string& url)> openExternalUrl;             // default browser
  fn<void(const std::string& path)> showInFolder;               // file manager, file selected
  fn<std::string()> executablePath;                             // the running program
  fn<StartResult(const std::string& exe, const std::vector<std::string>& args, const std::string& dir)>
      startProcess;                                             // detached
  fn<std::string()> steamPath;                                  // Steam's folder, "" when unknown
  fn<bool(int slot, PadState&)> readPadState;                 // XInput state of a slot

  // --- Games ---
  fn<HdrReading()> queryHdrState = [] { return HdrReading{}; };
  fn<void(bool on)> setHdr = [](bool) {};
  fn<json(const json& args)> launchGame = [](const json&) {
    return json{{"success", false}, {"error", "nicht verfuegbar"}};
  };
  fn<json(const json& folders)> scanAllLibraries = [](const json&) { return json::array(); };
  fn<json(const std::string& name, const std::string& appId)> fetchCover =
      [](const std::string&, const std::string&) { return json(); };
  fn<json(const std::string& name)> msStoreCoverFor = [](const std::string&) { return json(); };
  fn<json(const std::string& name, const std::string& appId)> fetchHero =
      [](const std::string&, const std::string&) { return json(); };
  fn<json(const std::string& name, const std::string& appId)> fetchGameInfo =
      [](const std::string&, const std::string&) { return json(); };
  fn<json(const std::string& address)> fetchImageUrl = [](const std::string&) { return json(); };
  fn<json(const std::string& query, bool hero)> searchSteam = [](const std::string&, bool) { return json::array(); };
  fn<json(const std::string& query)> searchMsStoreCovers = [](const std::string&) { return json::array(); };
  fn<json(const std::string& query, const std::string& kind, const std::string& key)> searchSgdb =
      [](const std::string&, const std::string&, const std::string&) { return json::array(); };
  fn<std::string(const std::string& exePath)> steamAppIdForExe = [](const std::string&) { return std::string(); };
  fn<std::string(const std::string& path)> fileIconDataUrl = [](const std::string&) { return std::string(); };
  fn<bool()> isGameRunning = [] { return false; };

  // --- Input bridge ---
  fn<json()> listHidDevices = [] { return json::array(); };
  fn<bool()> isVigemBusInstalled = [] { return false; };
  fn<bool(const json& profile, const std::string& reason, bool checkSourceDevice)> startInputBridge =
      [](const json&, const std::string&, bool) { return false; };
  fn<void(const std::string& reason)> stopInputBridge = [](const std::string&) {};
  fn<void()> clearAutoActivatedGamePath = [] {};
  fn<void(const json& profile)> setActiveMapping = [](const json&) {};  // parseInputProfile under its lock
  fn<void(const json& profile)> setPendingBridgeStart = [](const json&) {};
  fn<void()> offerInputBridgeSetup = [] {};
  fn<void(bool on)> setInputMonitor = [](bool) {};
  fn<void(bool on)> setInputCapture = [](bool) {};
  fn<json()> inputBridgeStatus = [] { return json{{"active", false}, {"busInstalled", false}, {"slot", -1}}; };
  fn<int()> virtualPadUserIndex = [] { return -1; };

  // --- Overlay and sensors ---
  fn<void()> applyOsdEnabled = [] {};
  fn<void()> pushOsdConfig = [] {};
  fn<void(bool on)> setOsdPreview = [](bool) {};
  fn<void()> toggleOsd = [] {};
  fn<void(bool on)> setOsdEditMode = [](bool) {};
  fn<bool()> osdEditMode = [] { return false; };
  fn<void(const OsdBoundsValue&)> setOsdBounds = [](const OsdBoundsValue&) {};  // also sets known
  fn<void()> placeOsdWindow = [] {};
  fn<void()> showOsdWindow = [] {};
  fn<void()> startOsdSetup = [] {};
  // Sets netStatsSetupStarted in one exchange; true when it was clear.
  fn<bool()> claimNetStatsSetup = [] { return false; };
  fn<void()> setupNetStats = [] {};  // thread body
  fn<void()> loadNvml = [] {};
  fn<void()> initAdl = [] {};
  fn<std::vector<std::string>()> nvmlDeviceNames = [] { return std::vector<std::string>(); };
  fn<std::vector<AdlAdapter>()> adlAdapters = [] { return std::vector<AdlAdapter>(); };
  fn<bool()> amdAdapterSelected = [] { return false; };
  fn<json()> readMahmCached = [] { return json(); };
  fn<bool()> senseBrokerAlive = [] { return false; };
  fn<std::string()> pawnIoModuleForCpu = [] { return std::string(); };
  fn<bool()> isPawnIoInstalled = [] { return false; };
  fn<bool(const std::string& task)> schtaskPresentCached = [](const std::string&) { return false; };
  fn<bool()> rtssPresent = [] { return false; };
  fn<json()> readNetStats = [] {
    return json{{"an", false}, {"inBytes", 0}, {"outBytes", 0}, {"gamePath", ""}};
  };
  fn<bool(std::uint64_t& in, std::uint64_t& out, bool& active)> readNetCounters =
      [](std::uint64_t&, std::uint64_t&, bool&) { return false; };
  fn<void(std::uint64_t in, std::uint64_t out)> setNetStatBaseline = [](std::uint64_t, std::uint64_t) {};
  fn<std::string()> netStatGamePath = [] { return std::string(); };

  // --- Stutter analysis ---
  fn<void(int level)> setAnalyzeSenseLevel = [](int) {};
  fn<void()> applyAnalyzeOsdStyle = [] {};
  fn<void()> requestAnalysisStop = [] {};
  fn<void()> ensureAnalyzeTaskChecked = [] {};
  fn<void()> pushAnalyzeStatus = [] {};
  fn<void(bool on)> setAnalyzeOsdPreview = [](bool) {};
  fn<AnalysisBoundsValue()> analysisOsdBounds = [] { return AnalysisBoundsValue{}; };
  fn<void(int w, int h)> setAnalysisOsdBounds = [](int, int) {};  // also sets known
  fn<void()> placeAnalyzeOsd = [] {};
  fn<void()> applyAnalyzeOsdClickThrough = [] {};
  fn<void(bool show)> showAnalyzeOsd = [](bool) {};
  fn<bool()> analysisMeasuring = [] { return false; };
  fn<bool()> analysisPreview = [] { return false; };
  fn<void(const std::string& file)> openWorkbench = [](const std::string&) {};
  fn<std::string()> reportServiceUrl;  // default: VARNIX_REPORT_URL or the product's service

  ChannelServices();

  // Calls f(name, member) for every entry above (tests wrap them all).
  template <class F>
  void forEach(F&& f);
};

// The process-wide services of the channels (start-up fills them).
ChannelServices& channelServices();

// Answers one invoke channel: the first table entry (synchronous ones aside)
// whose name matches and whose argument test passes runs; null when none does. Catches nothing: an exception
// of a handler or of a typed settings read leaves this function.
nlohmann::json dispatchChannel(const std::string& channel, const nlohmann::json& args);
// Answers a synchronous channel; nothing for any other name.
std::optional<nlohmann::json> dispatchSynchronous(const std::string& channel, const nlohmann::json& args);

// The channel names in table order, a prefix entry's family in its place
// (synchronous channels aside).
const std::vector<std::string>& channelNames();

// True for an absolute http:// or https:// address with a host and no blanks or
// control characters: the only addresses that "shell-open-external" opens.
bool isOpenableWebUrl(const std::string& url);

// The settings keys that a running stream needs no restart for.
bool streamNoRestartKey(const std::string& key);

// ---------------------------------------------------------------------------

template <class F>
void ChannelServices::forEach(F&& f) {
#define VX_SVC(m) f(#m, m)
  VX_SVC(sendToUi); VX_SVC(toggleMainWindow); VX_SVC(minimizeMainWindow); VX_SVC(toggleMaximizeMainWindow);
  VX_SVC(closeMainWindow); VX_SVC(quitShell); VX_SVC(workbenchOpen); VX_SVC(workbenchMinimize);
  VX_SVC(workbenchToggleMaximize); VX_SVC(workbenchClose); VX_SVC(postShellAction);
  VX_SVC(broadcastActive); VX_SVC(armStreamRestartTimer); VX_SVC(adaptiveLevel); VX_SVC(resetAdaptiveLevel);
  VX_SVC(setAutostart); VX_SVC(trayIconAdd); VX_SVC(trayIconRemove); VX_SVC(reloadHotkeys);
  VX_SVC(startUpdateCheck); VX_SVC(pendingUpdateUrl); VX_SVC(downloadUpdate); VX_SVC(downloadedInstallerPath);
  VX_SVC(verifySignedBinary); VX_SVC(startInstaller);
  VX_SVC(pickFile); VX_SVC(openExternalUrl); VX_SVC(showInFolder); VX_SVC(executablePath); VX_SVC(startProcess);
  VX_SVC(steamPath); VX_SVC(readPadState);
  VX_SVC(queryHdrState); VX_SVC(setHdr); VX_SVC(launchGame); VX_SVC(scanAllLibraries); VX_SVC(fetchCover);
  VX_SVC(msStoreCoverFor); VX_SVC(fetchHero); VX_SVC(fetchGameInfo); VX_SVC(fetchImageUrl); VX_SVC(searchSteam);
  VX_SVC(searchMsStoreCovers); VX_SVC(searchSgdb); VX_SVC(steamAppIdForExe); VX_SVC(fileIconDataUrl);
  VX_SVC(isGameRunning);
  VX_SVC(listHidDevices); VX_SVC(isVigemBusInstalled);
  VX_SVC(startInputBridge); VX_SVC(stopInputBridge); VX_SVC(clearAutoActivatedGamePath); VX_SVC(setActiveMapping);
  VX_SVC(setPendingBridgeStart); VX_SVC(offerInputBridgeSetup); VX_SVC(setInputMonitor); VX_SVC(setInputCapture);
  VX_SVC(inputBridgeStatus); VX_SVC(virtualPadUserIndex);
  VX_SVC(applyOsdEnabled); VX_SVC(pushOsdConfig); VX_SVC(setOsdPreview); VX_SVC(toggleOsd); VX_SVC(setOsdEditMode);
  VX_SVC(osdEditMode); VX_SVC(setOsdBounds); VX_SVC(placeOsdWindow); VX_SVC(showOsdWindow); VX_SVC(startOsdSetup);
  VX_SVC(claimNetStatsSetup); VX_SVC(setupNetStats); VX_SVC(loadNvml); VX_SVC(initAdl); VX_SVC(nvmlDeviceNames);
  VX_SVC(adlAdapters); VX_SVC(amdAdapterSelected); VX_SVC(readMahmCached);
  VX_SVC(senseBrokerAlive); VX_SVC(pawnIoModuleForCpu); VX_SVC(isPawnIoInstalled); VX_SVC(schtaskPresentCached);
  VX_SVC(rtssPresent); VX_SVC(readNetStats); VX_SVC(readNetCounters); VX_SVC(setNetStatBaseline);
  VX_SVC(netStatGamePath);
  VX_SVC(setAnalyzeSenseLevel); VX_SVC(applyAnalyzeOsdStyle); VX_SVC(requestAnalysisStop);
  VX_SVC(ensureAnalyzeTaskChecked); VX_SVC(pushAnalyzeStatus); VX_SVC(setAnalyzeOsdPreview);
  VX_SVC(analysisOsdBounds); VX_SVC(setAnalysisOsdBounds); VX_SVC(placeAnalyzeOsd);
  VX_SVC(applyAnalyzeOsdClickThrough); VX_SVC(showAnalyzeOsd); VX_SVC(analysisMeasuring); VX_SVC(analysisPreview);
  VX_SVC(openWorkbench); VX_SVC(reportServiceUrl);
#undef VX_SVC
}
