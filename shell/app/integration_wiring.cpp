/*
 * Joins the desktop integration to the main window and to controller input. The installed
 * controller source merges two sets of pads slot by slot, and the system's set is captured by
 * value in its callbacks. Tray changes go through wrappers that re-read the icon's real visibility
 * afterwards, so a failed add is recorded as not shown. Process set-up runs before the source is
 * installed.
 */
#include "app/integration_wiring.h"

#include <atomic>

#include "desktop/autostart.h"
#include "host/events.h"
#include "desktop/hotkeys.h"
#include "host/appstate.h"
#include "desktop/startprobe.h"
#include "desktop/tray/trayicon.h"
#include "host/uiqueue.h"
#include "desktop/urlprotocol.h"
#include "app/window.h"
#include "desktop/windowstate.h"
#include "games/games.h"

namespace vxshell {

namespace {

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
      // The acquire load comes before the field reads, so values written ahead of a releasing
      // store to connected are visible here.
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
    // The time goes in first, so a reader that sees state 1 finds it already set.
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

void removeShellTrayIcon() {
  trayIconRemove();
  trayIconShown = trayIconVisible();
}

void saveMainWindowState(const std::string& reason) { saveWindowState(integrationNativeMainWindow(), reason); }

void reloadShellHotkeys() {
  // Start-up reaches this right after the main window exists.
  trackWindowGeometry(integrationNativeMainWindow());
  reloadHotkeys();
}

void installShellIntegration() {
  static bool setUp = false;
  if (!setUp) {
    // Later calls skip the process set-up and only install the source again.
    setUp = true;
    integrationProcessSetup();
  }
  setControllerSource(shellControllerSource());
}

}  // namespace vxshell
