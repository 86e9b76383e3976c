// The desktop integration's calls up into the main window and the page
// (hotkeys, tray, autostart, URL protocol, window state and the start probe
// sit below the app, which fills these in at start-up). Without them each hook
// behaves like a shell without a window: nothing is shown, nothing pushed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "host/appstate.h"

// An update notice remembered by the updater: the version and whether it is a
// component update that needs a restart (else an installer update).
struct UpdateNotice {
  std::string version;
  bool restartCase = false;
};

struct IntegrationHooks {
  // The main window exists and is visible. Any thread.
  std::function<bool()> mainWindowVisible = [] { return false; };
  // UI thread: restore, show and focus the main window; show or hide it.
  std::function<void()> showMain = [] {};
  std::function<void()> toggleMainWindow = [] {};
  // UI thread: close the shell for good (quitRequested, then WM_CLOSE).
  std::function<void()> requestQuit = [] {};
  // UI thread: hand the remembered update notice to the page.
  std::function<void()> deliverPendingNotice = [] {};
  // The remembered update notice, if any.
  std::function<std::optional<UpdateNotice>()> pendingUpdateNotice = [] {
    return std::optional<UpdateNotice>();
  };
  // A tray notification (left click, right click, balloon click; the
  // WM_SHELL_TRAY codes). Empty: handled here by handleTrayEvent.
  std::function<void(std::int64_t event)> postTrayEvent;
};

IntegrationHooks& integrationHooks();

