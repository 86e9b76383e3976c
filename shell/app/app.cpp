/*
 * Takes the process from its command line through a fixed start-up order into the message loop and
 * out again. Broker modes branch off before a window or the single-instance claim exists. The
 * channel table is installed before the web view starts, because the page calls into it. Once the
 * hotkey poll runs, every return goes through afterLoop, which stops the poll and the input
 * bridge.
 */
#include "app/app.h"

#include <thread>

#include "analysis/analysis.h"
#include "app/channels_host.h"
#include "host/events.h"
#include "base/fileutil.h"
#include "app/integration_wiring.h"
#include "desktop/hotkeys.h"
#include "desktop/startprobe.h"
#include "desktop/autostart.h"
#include "desktop/urlprotocol.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "base/streamlog.h"
#include "app/window.h"
#include "games/games.h"
#include "overlay/overlay.h"
#include "streaming/connect/lan.h"

namespace vxshell {

namespace {
// The std::thread constructor throws when the system has no thread to give; start-up then goes on
// with a log line. Exceptions inside body are not caught here.
void startDetachedThread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (...) {
    appendStreamLog("start: Thread konnte nicht starten");
  }
}

int afterLoop(int code) {
  stopHotkeyPoll();
  shutdownInputBridge();
  return code;
}
}  // namespace

int runShell(const std::vector<std::string>& args) {
  const StartOptions opt = parseStartOptions(args);
  const std::string toolDir = brokerToolDirFor(exeDir());

  // 1. Broker modes: no window, no single instance.
  if (opt.brokerMode == "--fps-broker") {
    app_os::startWinsock();
    return runFpsBroker(toolDir);
  }
  if (opt.brokerMode == "--sensor-broker") return runSensorBroker(toolDir);
  if (opt.brokerMode == "--analyze-dump") return runAnalyzeDump();
  if (opt.brokerMode == "--analyze-broker") return runAnalyzeBroker();

  // 2. Process set-up.
  app_os::processSetup();
  initUiThread();
  installShellChannels();

  // 3. Restart wait.
  if (opt.restartWait) {
    // The wait comes before the single-instance claim: while the old process still held it, this
    // one would hand over its arguments and exit. A process id of 0 skips the wait, which is
    // limited to 15 seconds.
    const long pid = parseProcessId(opt.restartWaitValue);
    if (pid != 0) waitForProcessExit(pid, 15000);
  }

  // 4. Single instance (never for a self-test run).
  if (!opt.selfTest && !claimSingleInstance()) {
    forwardToRunningShell(handOffPayload(args));
    return 0;
  }

  // 6. UI folder.
  appDir = findUiFolder(opt.appDirArg, currentDirectory(), exeDir());
  // A plain return is enough here, since the hotkey poll has not been started yet.
  if (appDir.empty() || !hasIndexHtml(appDir)) {
    showErrorMessage("index.html nicht gefunden.\nMit --appdir <Ordner> starten.");
    return 1;
  }

  // 7. Data folder and the one-time migration.
  prepareDataFolder(appDataDir(), legacyDataDir());

  // 8. Window geometry.
  const StartGeometry geometry =
      readStartGeometry(readTextFile(windowStateFilePath()), app_os::systemDpi(), app_os::rectOnSomeMonitor);
  appendStreamLog(geometry.logLine);
  startMaximized = geometry.maximized;

  // 9. Main window.
  app_os::createMainWindow(geometry);
  if (opt.minimized) {
    // A minimized start leaves the created window hidden, so the tray icon is the way to it.
    addShellTrayIcon();
  } else if (mainWindow.load() != 0) {
    app_os::showMainAtStart(startMaximized);
    mainWindowShown = true;
  }
  {
    const AppSettings s = loadSettings();
    if (settingValue<bool>(s, "minimizeToTray", false)) addShellTrayIcon();
  }
  listenForHandOffs(onMainCopyData);

  // 10. Shell integration.
  reloadShellHotkeys();
  setAutostart();
  try {
    std::thread([] { startProbe(); }).detach();
  } catch (...) {
    appendStreamLog("start: Thread konnte nicht starten");
  }
  registerUrlProtocol();

  // 11. Deep link and the first timers.
  for (const std::string& link : opt.deepLinks) {
    pendingDeepLink = link;
    armTimer(IDT_DEEP_LINK, 2500);
  }
  armTimer(IDT_EXTERNAL_GAMES, 2000);
  armTimer(IDT_NET_STATS, 1000);
  armTimer(IDT_OSD_INIT, 3000);
  startDetachedThread(checkBrokerTasksThread);
  app_os::raiseTimerResolution();

  // 12. Background services.
  startHotkeyPoll();
  startLanDiscovery();
  armTimer(IDT_LAN_GROUPS, 5000);
  armTimer(IDT_WINDOW_LIST, 3000);
  applyOsdEnabled();

  // 13. Web view.
  switch (app_os::startMainWebHost()) {
    case app_os::WebHostStart::Started:
      break;
    case app_os::WebHostStart::InitFailed:
      // The hotkey poll already runs at this point, so even a failed start leaves through
      // afterLoop.
      showErrorMessage("WebView2-Init fehlgeschlagen.");
      return afterLoop(2);
    case app_os::WebHostStart::RuntimeMissing:
      showErrorMessage("WebView2-Runtime nicht verfuegbar.\n(Installer bringt den Bootstrapper mit.)");
      return afterLoop(2);
  }

  // 14. Message loop; 15. shutdown.
  return afterLoop(runUiLoop());
}

}  // namespace vxshell
