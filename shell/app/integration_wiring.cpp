#include "app/integration_wiring.h"

#include <atomic>

#include "desktop/autostart.h"
#include "host/events.h"
#include "desktop/hotkeys.h"
#include "desktop/desktop_hooks.h"
#include "app/seams.h"
#include "host/appstate.h"
#include "desktop/startprobe.h"
#include "desktop/trayicon.h"
#include "host/uiqueue.h"
#include "desktop/urlprotocol.h"
#include "app/window.h"
#include "desktop/windowstate.h"
#include "games/games.h"

namespace {

std::atomic<bool> mainVisibleCache{false};

void refreshVisibleCache() {
  NativeMainWindow* n = nativeMainWindow();
  mainVisibleCache.store(n && n->visible());
}

bool post(std::uint32_t id, std::uint64_t wParam, std::int64_t lParam) {
  UiMessage m;
  m.id = id;
  m.wParam = wParam;
  m.lParam = lParam;
  return postWindowMessage(mainWindow.load(), std::move(m));
}

// The input bridge's slot table when it knows a pad, else the system's own pads.
ControllerSource shellControllerSource() {
  ControllerSource system = systemControllerSource();
  ControllerSource s;
  s.refresh = [system] {
    logPadSlots();
    system.refresh();
  };
  s.read = [system](PadSlots& out) {
    PadSlots own;
    system.read(own);
    for (int i = 0; i < 4; ++i) {
      const PadSlot& slot = padSlots[i];
      if (slot.connected.load(std::memory_order_acquire)) {
        PadState p;
        p.connected = true;
        p.buttons = slot.buttons;
        p.leftTrigger = slot.leftTrigger;
        p.rightTrigger = slot.rightTrigger;
        p.thumbLX = slot.thumbLX;
        p.thumbLY = slot.thumbLY;
        p.thumbRX = slot.thumbRX;
        p.thumbRY = slot.thumbRY;
        out[i] = p;
      } else {
        out[i] = own[i];
      }
    }
  };
  s.virtualSlot = [] { return virtualPadUserIndex.load(); };
  s.requestFullScan = [] {
    padRescanAt.store(tickMs());
    padRescanState.store(1);
  };
  return s;
}

}  // namespace

void addShellTrayIcon() {
  trayIconAdd();
  trayIconShown = trayIconVisible();
}

void reloadShellHotkeys() {
  // Start-up reaches this right after the main window exists.
  trackWindowGeometry(integrationNativeMainWindow());
  reloadHotkeys();
}

void installShellIntegration() {
  static bool setUp = false;
  if (!setUp) {
    setUp = true;
    integrationProcessSetup();
  }
  IntegrationHooks& h = integrationHooks();
  // The poll thread may not touch the window: it reads a copy that the UI
  // thread refreshes on each question (one step late at most).
  h.mainWindowVisible = [] {
    postUiTask(refreshVisibleCache);
    return mainVisibleCache.load();
  };
  h.showMain = [] { showMain(); };
  h.toggleMainWindow = [] { toggleMainWindow(); };
  h.requestQuit = [] { onTrayMenuCommand(2); };
  // Tray notifications go through the main window's procedure.
  h.postTrayEvent = [](std::int64_t event) { post(WM_SHELL_TRAY, 0, event); };

  setControllerSource(shellControllerSource());

  LaterParts& p = laterParts();
  p.trayIconAdd = [] { addShellTrayIcon(); };
  p.trayIconRemove = [] {
    trayIconRemove();
    trayIconShown = trayIconVisible();
  };
  p.handleUrlProtocol = [](const std::string& link) { handleUrlProtocol(link); };
  p.setAutostart = [] { setAutostart(); };
  p.reloadHotkeys = [] { reloadShellHotkeys(); };
  p.saveWindowState = [](const std::string& reason) { saveWindowState(integrationNativeMainWindow(), reason); };
}
