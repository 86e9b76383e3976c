/*
 * Holds the main window's behaviour apart from the native window, which it reaches through the
 * NativeMainWindow pointer in g_native. Other threads and the tray post messages to the window
 * handle; mainWindowProc and onMainTimer turn them into calls here, and longer work goes to
 * detached threads. Showing, hiding and closing share the quit flag, the last toggle time and the
 * remembered foreground window. Most entry points do nothing while g_native is null, so
 * createMainWindowHandle or setNativeMainWindow has to come first.
 */
#include "app/window.h"

#include <cstdlib>
#include <thread>

#include "analysis/analysis.h"
#include "host/events.h"
#include "app/integration_wiring.h"
#include "desktop/tray/trayicon.h"
#include "desktop/urlprotocol.h"
#include "update/update.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "base/streamlog.h"
#include "games/games.h"
#include "games/launch/launch.h"
#include "overlay/overlay.h"
#include "streaming/connect/instanceid.h"
#include "streaming/connect/lan.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {
NativeMainWindow* g_native = nullptr;
constexpr int kBorder = 6;

// std::thread throws when the system cannot start a thread; that is logged here so that it does
// not escape into the UI loop. Exceptions thrown inside body are not covered by this.
void startDetached(const char* what, void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (...) {
    appendStreamLog(std::string("ui: Thread konnte nicht starten: ") + what);
  }
}
}  // namespace

// Corners are tested before edges, since a corner point also satisfies both edge tests. In a 100 x
// 100 window y = 5 is still top and y = 94 is already bottom; (3, 3) gives TopLeft.
HitCode frameHitTest(int x, int y, int w, int h) {
  const bool top = y < kBorder, bottom = y >= h - kBorder, left = x < kBorder, right = x >= w - kBorder;
  if (top && left) return HitCode::TopLeft;
  if (top && right) return HitCode::TopRight;
  if (bottom && left) return HitCode::BottomLeft;
  if (bottom && right) return HitCode::BottomRight;
  if (top) return HitCode::Top;
  if (bottom) return HitCode::Bottom;
  if (left) return HitCode::Left;
  if (right) return HitCode::Right;
  return HitCode::Client;
}

PixelSize minimumTrackSize(int dpi) {
  // Treats an unknown DPI of 0 as 96, the unscaled value. At 144 the minimum becomes 1050 x 750.
  if (dpi == 0) dpi = 96;
  return {mulDiv(700, dpi, 96), mulDiv(500, dpi, 96)};
}

PixelRect webViewBounds(const PixelRect& client, bool maximized) {
  if (maximized) return client;
  // Leaves a strip of the window uncovered by the web view: a client area of 0, 0, 800, 600 gives
  // 6, 3, 794, 594. Maximized, the view fills everything.
  return {client.left + 6, client.top + 3, client.right - 6, client.bottom - 6};
}

HandOff decideHandOff(std::string_view payload) {
  HandOff h;
  const auto pos = payload.size() >= 9 ? payload.find("varnix://") : std::string_view::npos;
  if (pos != std::string_view::npos) {
    h.kind = HandOff::Url;
    h.url = std::string(payload.substr(pos));
  } else if (payload.find("--minimized") == std::string_view::npos) {
    h.kind = HandOff::Show;
  }
  return h;
}

bool toggleShouldShow(bool shown, bool isForeground, std::uint64_t now, std::uint64_t lastTick) {
  // A window shown by a toggle counts as in front for 700 ms even if it is not yet the foreground
  // window. After a show at 1000, a toggle at 1500 hides it, while one at 1700 shows it again
  // unless it is in front. A lastTick of 0 means no such show.
  const bool inFront = isForeground || (lastTick != 0 && now - lastTick < 700);
  return !shown || !inFront;
}

void setNativeMainWindow(NativeMainWindow* native) { g_native = native; }
NativeMainWindow* nativeMainWindow() { return g_native; }

std::atomic<bool> trayIconShown{false};

WindowHandle createMainWindowHandle(NativeMainWindow* native) {
  // Set before the handle exists, so that mainWindowProc finds the native window from the first
  // message on.
  g_native = native;
  const WindowHandle w = createWindowHandle(mainWindowProc);
  mainWindow = w;
  setTimerDispatch(onMainTimer);
  return w;
}

void onMainDestroyed() {
  const WindowHandle w = mainWindow.load();
  if (w) destroyWindowHandle(w);
  quitUiLoop(0);
}

void onMainSize(SizeKind kind) {
  if (!g_native) return;
  g_native->layoutWebView();
  // Other kinds, such as minimizing, only get the new layout: the page is not told and no save is
  // planned.
  if (kind != SizeKind::Maximized && kind != SizeKind::Restored) return;
  if (g_native->hasWebView()) sendToUi(kind == SizeKind::Maximized ? "window-maximized" : "window-unmaximized", nullptr);
  if (g_native->visible()) onMainExitSizeMove();
}

// Delays the save, which onMainTimer carries out after killing the timer, so it runs once per
// arming.
void onMainExitSizeMove() { armTimer(IDT_SAVE_WINDOW_STATE, 800); }

void onMainFocus() {
  if (g_native && g_native->hasWebView()) g_native->focusWebView();
}

void onMainClose() {
  if (!g_native) return;
  // Read outside any channel frame: a mistyped stored value yields the default.
  const AppSettings s = loadSettings();
  // With minimizeToTray a close only hides the window, unless quitRequested was set beforehand;
  // nothing below this is then torn down.
  if (settingValue<bool>(s, "minimizeToTray", false) && !quitRequested.load()) {
    g_native->hide();
    return;
  }
  if (broadcastActive()) stopBroadcast();
  std::string code;
  bool leave = false;
  {
    // The lock covers both reading and clearing the group, so no other holder sees it half left.
    // Clearing it also keeps a second close from leaving the group again. The thread starts only
    // after the lock is released.
    std::lock_guard<std::mutex> lock(groupStateMutex);
    if (!groupState.is_null()) {
      if (groupState.is_object()) {
        auto it = groupState.find("code");
        if (it != groupState.end() && it->is_string()) code = it->get<std::string>();
      }
      groupState = nullptr;
      leave = true;
    }
  }
  if (leave) {
    try {
      // The code and the member id are copied into the thread, so it does not depend on
      // groupState, which is already null.
      std::thread(leaveGroupOnExitThread, code, groupMemberId()).detach();
    } catch (...) {
      appendStreamLog("ui: Thread konnte nicht starten: leaveGroupOnExitThread");
    }
  }
  if (trayIconShown.load()) {
    removeShellTrayIcon();
    trayIconShown = false;
  }
  closeWorkbench();
  // Must come before destroy, while the window still has a position to save.
  saveMainWindowState("beenden");
  g_native->destroy();
}

void onMainCopyData(std::string_view payload) {
  const HandOff h = decideHandOff(payload);
  if (h.kind == HandOff::Url) {
    handleUrlProtocol(h.url);
  } else if (h.kind == HandOff::Show) {
    showMain();
  }
}

void onMainDeviceChange() {
  if (padRescanState.load() < 1) {
    // The time is stored before the state, so a reader that sees state 2 also finds the new due
    // time. Further device changes are ignored while the state is 1 or higher.
    padRescanAt.store(tickMs() + 400);
    padRescanState.store(2);
  }
}

void showMain() {
  if (!g_native) return;
  if (g_native->hasWebView())
    appendStreamLog(std::string("show-main: WebView2 sichtbar VOR ShowWindow=") + (g_native->webViewVisible() ? "1" : "0"));
  // Has to happen before the window is shown, otherwise the shell could remember itself as the
  // window to go back to.
  g_native->rememberPreviousForeground();
  ShowCommand cmd = ShowCommand::Show;
  // startMaximized counts only for the first show; a minimized window is restored instead.
  if (!mainWindowShown && startMaximized && !g_native->minimized())
    cmd = ShowCommand::Maximized;
  else if (g_native->minimized())
    cmd = ShowCommand::Restore;
  g_native->show(cmd);
  mainWindowShown = true;
  if (g_native->hasWebView()) {
    g_native->layoutWebView();
    g_native->setWebViewVisible(true);
  }
  appendStreamLog("show-main: zoom=" + std::string(g_native->maximized() ? "1" : "0") + " " + g_native->geometryText());
  g_native->forceForeground();
  // The system can refuse to hand over the foreground. A synthesized Alt press precedes the second
  // attempt, since Windows is more willing to allow the change after input.
  if (!g_native->isForeground()) {
    g_native->synthesizeAltPress();
    g_native->forceForeground();
    g_native->show(ShowCommand::Show);
  }
  if (g_native->hasWebView()) g_native->focusWebView();
  // Repeats the focus step 80 ms later, when the window has had time to settle.
  armTimer(IDT_FOCUS_WEBVIEW, 80);
}

void toggleMainWindowAt(std::uint64_t now) {
  if (!g_native) return;
  const bool shown = g_native->visible() && !g_native->minimized();
  if (toggleShouldShow(shown, g_native->isForeground(), now, lastToggleShowTick)) {
    showMain();
    lastToggleShowTick = now;
    return;
  }
  // Hands the foreground back while the shell still holds it, then hides.
  g_native->restorePreviousForeground();
  g_native->hide();
  lastToggleShowTick = 0;
}

void toggleMainWindow() { toggleMainWindowAt(tickMs()); }

void minimizeMainWindow() {
  if (g_native) g_native->show(ShowCommand::Minimize);
}

void toggleMaximizeMainWindow() {
  if (!g_native) return;
  g_native->show(g_native->maximized() ? ShowCommand::Unmaximize : ShowCommand::Maximized);
}

void postMainClose(bool quit) {
  // The flag is set before the task is queued, so onMainClose sees it and does not just hide to
  // the tray.
  if (quit) quitRequested = true;
  postUiTask(onMainClose);
}

void onTrayMenuCommand(int command) {
  if (command == 1) {
    showMain();
  } else if (command == 2) {
    postMainClose(true);
  }
}

void handleTrayEvent(std::int64_t event, int menuCommand) {
  // Only the low 16 bits carry the event code.
  switch (event & 0xFFFF) {
    case kTrayEventBalloonClick:
      showMain();
      // Both kinds of balloon report the same click, so the pending flag decides which one it was.
      // It is cleared first so that the notice is delivered once.
      if (updateBalloonPending()) {
        setUpdateBalloonPending(false);
        deliverPendingNotice();
      } else {
        sendToUi("show-forward-help", nullptr);
      }
      break;
    case kTrayEventLeftUp: toggleMainWindow(); break;
    case kTrayEventRightUp: onTrayMenuCommand(showTrayMenu()); break;
    case kTrayEventMenuCommand: onTrayMenuCommand(menuCommand); break;
    default: break;
  }
}

void handleUrlProtocol(const std::string& link) {
  if (auto code = deepLinkJoinCode(link)) {
    showMain();
    sendToUi("deep-join", {{"code", *code}});
  } else if (isForwardHelpLink(link)) {
    showMain();
    sendToUi("show-forward-help", nullptr);
  }
}

// The window under the hotkey is the target unless it is absent or the shell itself; then the
// previously active window takes its place. The result is 0 if that window no longer exists.
std::int64_t broadcastHotkeyTarget(NativeMainWindow* native, std::int64_t hotkeyWindow) {
  if (!native) return 0;
  std::int64_t target = hotkeyWindow;
  if (target == 0 || target == native->nativeId()) target = native->previousForegroundId();
  return target != 0 && native->nativeWindowExists(target) ? target : 0;
}

void onShellAction(std::uint64_t action, std::int64_t windowArg) {
  switch (static_cast<ShellAction>(action)) {
    case ShellAction::ToggleMainWindow: toggleMainWindow(); break;
    case ShellAction::ToggleOsd: toggleOsd(); break;
    case ShellAction::ToggleOsdEdit: setOsdEditMode(!osdEditMode.load()); break;
    case ShellAction::ToggleRtssOsd: toggleRtssOsd(); break;
    case ShellAction::Quit:
      quitRequested = true;
      onMainClose();
      break;
    case ShellAction::ToggleBroadcast: {
      const std::int64_t target = broadcastHotkeyTarget(g_native, windowArg);
      try {
        std::thread(hotkeyToggleBroadcast, target).detach();
      } catch (...) {
        appendStreamLog("ui: Thread konnte nicht starten: hotkeyToggleBroadcast");
      }
      break;
    }
    case ShellAction::ToggleAnalysis:
      if (analysisMeasuring()) {
        requestAnalysisStop();
      } else if (analysisStarting.load()) {
      } else if (analyzeTaskRegistered()) {
        // exchange returns the old value, so only the caller that turns the flag from false to
        // true starts the setup. The branch before it swallows presses while a start is under way.
        startAnalysis();
      } else if (!analysisStarting.exchange(true)) {
        pushAnalyzeStatus();
        startDetached("setupAnalyze", setupAnalyze);
      }
      break;
    default: break;
  }
}

void mainWindowProc(WindowHandle, UiMessage& m) {
  switch (m.id) {
    case WM_SHELL_WEBMSG:
      if (g_native && g_native->hasWebView()) g_native->postToWebView(m.text);
      break;  // the text is released with the message in every case
    case WM_SHELL_TRAY: handleTrayEvent(m.lParam, static_cast<int>(m.wParam)); break;
    case WM_SHELL_DOORMAN:
      createDoorWindow();
      pushDoormanList();
      break;
    case WM_SHELL_UPDATE_BALLOON: {
      const std::optional<UpdateNotice> notice = pendingUpdateNotice();
      // Without a pending notice the balloon gets an empty version and false.
      showUpdateBalloon(notice ? notice->version : std::string(), notice && notice->restartCase);
      break;
    }
    case WM_SHELL_ACTION: onShellAction(m.wParam, m.lParam); break;
    case WM_SHELL_GAME_REFRESH:
      pollLaunchedGames();
      watchExternalGames();
      pushGameRunning();
      break;
    default: break;
  }
}

// Timers repeat until killed, so the one-shot cases kill theirs before doing the work.
void onMainTimer(int id) {
  switch (id) {
    case IDT_LAUNCH_WATCH: pollLaunchedGames(); pushGameRunning(); break;
    case IDT_EXTERNAL_GAMES: watchExternalGames(); pushGameRunning(); break;
    case IDT_VIEWER_POLL: pollBroadcast(); break;
    case IDT_ADAPTIVE_BITRATE: adaptBitrate(); break;
    case IDT_STREAM_RESTART:
      killTimer(IDT_STREAM_RESTART);
      if (broadcastActive()) applyEncoderSettings(buildStreamParams(broadcastEncoder()));
      break;
    case IDT_GROUP_HEARTBEAT:
      // A heartbeat that finds the busy flag already set starts no second refresh.
      if (!groupRefreshBusy.exchange(true)) startDetached("groupRefreshThread", groupRefreshThread);
      break;
    case IDT_WATCH_LINK: {
      std::string code;
      {
        // Copies the code under the lock and hands the thread its own copy, so the lock is not
        // held during the refresh.
        std::lock_guard<std::mutex> lock(watchLinkMutex);
        code = watchLinkCode;
      }
      if (!code.empty()) {
        try {
          std::thread(refreshWatchLinkThread, code).detach();
        } catch (...) {
          appendStreamLog("ui: Thread konnte nicht starten: refreshWatchLinkThread");
        }
      }
      break;
    }
    case IDT_OSD_FOREGROUND: osdTick(); break;
    case IDT_ADDRESS_WATCH: {
      bool run = false;
      {
        std::lock_guard<std::mutex> lock(broadcastStatusMutex);
        auto a = broadcastStatus.find("active");
        auto o = broadcastStatus.find("opening");
        const bool active = a != broadcastStatus.end() && a->is_boolean() && a->get<bool>();
        // A status without a boolean "opening" counts as still opening, and one without "active"
        // as inactive. So {"active": true} alone does not start the address check.
        const bool opening = o == broadcastStatus.end() || !o->is_boolean() || o->get<bool>();
        run = active && !opening;
      }
      if (run) startDetached("watchPublicAddress", watchPublicAddress);
      break;
    }
    case IDT_OSD_DATA: osdFpsTick(); break;
    case IDT_LAN_GROUPS: {
      sendToUi("lan-groups", lanGroupsJson());
      break;
    }
    case IDT_DEEP_LINK:
      killTimer(IDT_DEEP_LINK);
      if (!pendingDeepLink.empty()) {
        // Copied and cleared before handling, so the link is not handled twice if the handler
        // leads back here.
        const std::string link = pendingDeepLink;
        pendingDeepLink.clear();
        handleUrlProtocol(link);
      }
      break;
    case IDT_WINDOW_LIST: checkWindowList(); break;
    case IDT_OSD_INIT:
      killTimer(IDT_OSD_INIT);
      createOsdWindow();
      initPdh();
      break;
    case IDT_OSD_HIDE:
      killTimer(IDT_OSD_HIDE);
      hideOsdWindow();
      break;
    case IDT_FOCUS_WEBVIEW:
      killTimer(IDT_FOCUS_WEBVIEW);
      // Checked again because the window may have been hidden or minimized during the delay;
      // forcing it forward then would be wrong.
      if (g_native && g_native->hasWebView() && g_native->visible() && !g_native->minimized()) {
        if (!g_native->isForeground()) g_native->forceForeground();
        g_native->focusWebView();
      }
      break;
    case IDT_ANALYSIS_TICK: analysisTick(); break;
    case IDT_NET_STATS: netStatsTick(); break;
    case IDT_SAVE_WINDOW_STATE:
      killTimer(IDT_SAVE_WINDOW_STATE);
      saveMainWindowState("aenderung");
      break;
    default: break;
  }
}

}  // namespace vxshell
