#include "app/channels_host.h"

#include <functional>
#include <mutex>
#include <utility>

#include "analysis/analysis.h"
#include "host/channels.h"
#include "update/update.h"
#include "host/events.h"
#include "app/seams.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "app/window.h"
#include "games/games.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"

using nlohmann::json;

namespace {

// The main window's native half is UI-thread only: a call from elsewhere is
// posted to the UI thread.
void onUi(void (*f)()) {
  if (onUiThread()) {
    f();
  } else {
    postUiTask(f);
  }
}

bool workbenchExists() {
  const WindowHandle w = workbenchWindow.load();
  return w != 0 && windowHandleAlive(w);
}

}  // namespace

bool installShellChannels() {
  std::vector<ChannelRecord> records;
  for (std::span<const ChannelRecord> owned :
       {shellChannels(), updateChannels(), streamingChannels(), gamesChannels(), overlayChannels(), analysisChannels()})
    records.insert(records.end(), owned.begin(), owned.end());
  return installChannels(std::move(records));
}

void installChannelServices() {
  ChannelServices& s = channelServices();

  // --- Main window, events, application messages ---
  s.sendToUi = [](const std::string& channel, const json& payload) { sendToUi(channel, payload); };
  s.toggleMainWindow = [] { onUi([] { toggleMainWindow(); }); };
  s.minimizeMainWindow = [] { onUi(minimizeMainWindow); };
  s.toggleMaximizeMainWindow = [] { onUi(toggleMaximizeMainWindow); };
  s.closeMainWindow = [] { postMainClose(false); };
  s.quitShell = [] { postMainClose(true); };
  s.postShellAction = [](ShellAction action) {
    UiMessage m;
    m.id = WM_SHELL_ACTION;
    m.wParam = static_cast<std::uint64_t>(action);
    postWindowMessage(mainWindow.load(), std::move(m));
  };
  // The workbench's caption buttons: only closing has a call in the analysis
  // subsystem so far; minimise and maximise keep the defaults.
  s.workbenchOpen = workbenchExists;
  s.workbenchClose = [] { onUi(closeWorkbench); };

  // --- Tray, autostart and hotkeys: through the seams that start-up fills ---
  s.setAutostart = [] { laterParts().setAutostart(); };
  s.trayIconAdd = [] { laterParts().trayIconAdd(); };
  s.trayIconRemove = [] { laterParts().trayIconRemove(); };
  s.reloadHotkeys = [] { laterParts().reloadHotkeys(); };

  // --- Streaming ---
  s.broadcastActive = [] { return broadcastActive(); };
  s.armStreamRestartTimer = [] { armTimer(IDT_STREAM_RESTART, 500); };

  // --- Games ---
  s.queryHdrState = [] {
    const HdrState h = queryHdrState();
    HdrReading r;
    r.capable = h.capable;
    r.enabled = h.enabled;
    return r;
  };
  s.setHdr = [](bool on) { setHdr(on); };
  s.launchGame = [](const json& args) { return launchGame(args); };
  s.scanAllLibraries = [](const json& folders) { return scanAllLibraries(folders); };
  s.fetchCover = [](const std::string& name, const std::string& appId) { return fetchCover(name, appId); };
  s.msStoreCoverFor = [](const std::string& name) { return msStoreCoverFor(name); };
  s.fetchHero = [](const std::string& name, const std::string& appId) { return fetchHero(name, appId); };
  s.fetchGameInfo = [](const std::string& name, const std::string& appId) { return fetchGameInfo(name, appId); };
  s.fetchImageUrl = [](const std::string& address) { return fetchImageUrl(address); };
  s.searchSteam = [](const std::string& query, bool hero) { return searchSteam(query, hero); };
  s.searchMsStoreCovers = [](const std::string& query) { return searchMsStoreCovers(query); };
  s.searchSgdb = [](const std::string& query, const std::string& kind, const std::string& key) {
    return searchSgdb(query, kind, key);
  };
  s.steamAppIdForExe = [](const std::string& exe) { return steamAppIdForExe(exe); };
  s.fileIconDataUrl = [](const std::string& path) { return fileIconDataUrl(path); };
  s.isGameRunning = [] { return isGameRunning(); };

  // --- Input bridge ---
  s.listHidDevices = [] { return listHidDevices(); };
  s.isVigemBusInstalled = [] { return isVigemBusInstalled(); };
  s.startInputBridge = [](const json& profile, const std::string& reason, bool checkSource) {
    return startInputBridge(profile, reason, checkSource);
  };
  s.stopInputBridge = [](const std::string& reason) { stopInputBridge(reason); };
  s.clearAutoActivatedGamePath = [] {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    autoActivatedGamePath.clear();
  };
  s.setActiveMapping = [](const json& profile) {
    InputMapping mapping = parseInputProfile(profile);
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    activeMapping = std::move(mapping);
  };
  s.setPendingBridgeStart = [](const json& profile) {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    pendingBridgeProfile = profile;
    pendingBridgeStart = true;
  };
  s.offerInputBridgeSetup = [] { offerInputBridgeSetup(); };
  s.setInputMonitor = [](bool on) { setInputMonitor(on); };
  s.setInputCapture = [](bool on) { setInputCapture(on); };
  s.inputBridgeStatus = [] { return inputBridgeStatus(); };
  s.virtualPadUserIndex = [] { return static_cast<int>(virtualPadUserIndex.load()); };

  // --- Overlay and sensors ---
  s.applyOsdEnabled = [] { applyOsdEnabled(); };
  s.pushOsdConfig = [] { pushOsdConfig(); };
  s.setOsdPreview = [](bool on) { setOsdPreview(on); };
  s.toggleOsd = [] { toggleOsd(); };
  s.setOsdEditMode = [](bool on) { setOsdEditMode(on); };
  s.osdEditMode = [] { return osdEditMode.load(); };
  s.setOsdBounds = [](const OsdBoundsValue& b) {
    osdBounds.w = b.w;
    osdBounds.h = b.h;
    osdBounds.corner = b.corner;
    osdBounds.horiz = b.horiz;
    osdBounds.known = true;
  };
  s.placeOsdWindow = [] { placeOsdWindow(); };
  s.showOsdWindow = [] { showOsdWindow(); };
  s.startOsdSetup = [] { startOsdSetup(); };
  s.claimNetStatsSetup = [] { return !netStatsSetupStarted.exchange(true); };
  s.setupNetStats = [] { setupNetStats(); };
  s.loadNvml = [] { loadNvml(); };
  s.initAdl = [] { initAdl(); };
  s.readMahmCached = [] { return readMahmCached(); };
  s.senseBrokerAlive = [] { return senseBrokerAlive(); };
  s.pawnIoModuleForCpu = [] { return pawnIoModuleForCpu(); };
  s.isPawnIoInstalled = [] { return isPawnIoInstalled(); };
  s.schtaskPresentCached = [](const std::string& task) { return schtaskPresentCached(task); };
  s.rtssPresent = [] { return rtssPresent(); };
  s.readNetStats = [] { return readNetStats(); };
  s.readNetCounters = [](std::uint64_t& in, std::uint64_t& out, bool& active) {
    return readNetCounters(in, out, active);
  };
  s.setNetStatBaseline = [](std::uint64_t in, std::uint64_t out) {
    netStatBaseline.inBytes = in;
    netStatBaseline.outBytes = out;
  };
  s.netStatGamePath = [] { return netStatGamePath; };

  // --- Stutter analysis ---
  s.setAnalyzeSenseLevel = [](int level) { analyzeSenseLevel = level; };
  s.applyAnalyzeOsdStyle = [] { applyAnalyzeOsdStyle(); };
  s.requestAnalysisStop = [] { requestAnalysisStop(); };
  s.ensureAnalyzeTaskChecked = [] { ensureAnalyzeTaskChecked(); };
  s.pushAnalyzeStatus = [] { pushAnalyzeStatus(); };
  s.setAnalyzeOsdPreview = [](bool on) { setAnalyzeOsdPreview(on); };
  s.analysisOsdBounds = [] {
    AnalysisBoundsValue v;
    v.w = analysisOsdBounds.w;
    v.h = analysisOsdBounds.h;
    v.known = analysisOsdBounds.known;
    return v;
  };
  s.setAnalysisOsdBounds = [](int w, int h) {
    analysisOsdBounds.w = w;
    analysisOsdBounds.h = h;
    analysisOsdBounds.known = true;
  };
  s.placeAnalyzeOsd = [] { placeAnalyzeOsd(); };
  s.applyAnalyzeOsdClickThrough = [] { applyAnalyzeOsdClickThrough(); };
  s.showAnalyzeOsd = [](bool show) { showAnalyzeOsd(show); };
  s.analysisMeasuring = [] { return analysisMeasuring(); };
  s.analysisPreview = [] { return analysisPreview.load(); };
  s.openWorkbench = [](const std::string& file) { openWorkbench(file); };
}
