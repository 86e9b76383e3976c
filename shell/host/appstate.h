// Process-wide records of the shell core and the ids of its application
// messages and main-window timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "host/uiqueue.h"

namespace vxshell {

constexpr std::uint32_t kWmApp = 0x8000;
constexpr std::uint32_t WM_SHELL_WEBMSG = kWmApp + 1;
constexpr std::uint32_t WM_SHELL_TRAY = kWmApp + 2;
constexpr std::uint32_t WM_SHELL_WINMSG = kWmApp + 3;
constexpr std::uint32_t WM_SHELL_DOORMSG = kWmApp + 4;
constexpr std::uint32_t WM_SHELL_DOORMAN = kWmApp + 5;
constexpr std::uint32_t WM_SHELL_UPDATE_BALLOON = kWmApp + 6;
constexpr std::uint32_t WM_SHELL_ACTION = kWmApp + 7;
constexpr std::uint32_t WM_SHELL_GAME_REFRESH = kWmApp + 8;

// What a WM_SHELL_ACTION asks of the main window (its wParam).
enum class ShellAction : int {
  ToggleMainWindow = 1,
  ToggleOsd = 2,
  ToggleOsdEdit = 3,
  ToggleRtssOsd = 4,
  ToggleBroadcast = 5,  // lParam: the foreground window when the shortcut came
  ToggleAnalysis = 6,
  Quit = 7,  // the main window closes for good (quitRequested, then its close)
};

// Posts WM_SHELL_ACTION (wParam = action, lParam) to the main window. Any thread.
void postShellAction(ShellAction action, std::int64_t lParam = 0);

enum MainTimer : int {
  IDT_LAUNCH_WATCH = 100,
  IDT_EXTERNAL_GAMES = 101,
  IDT_VIEWER_POLL = 102,
  IDT_ADAPTIVE_BITRATE = 103,
  IDT_STREAM_RESTART = 104,
  IDT_GROUP_HEARTBEAT = 105,
  IDT_WATCH_LINK = 106,
  IDT_OSD_FOREGROUND = 107,
  IDT_ADDRESS_WATCH = 109,
  IDT_OSD_DATA = 110,
  IDT_LAN_GROUPS = 111,
  IDT_DEEP_LINK = 112,
  IDT_WINDOW_LIST = 113,
  IDT_OSD_INIT = 114,
  IDT_OSD_HIDE = 115,
  IDT_FOCUS_WEBVIEW = 117,
  IDT_ANALYSIS_TICK = 119,
  IDT_NET_STATS = 120,
  IDT_SAVE_WINDOW_STATE = 121,
};
// The timer's name ("IDT_LAUNCH_WATCH"), or nullptr for an id that is not used.
const char* mainTimerName(int id);


// The main window; written once at start-up before any thread that posts to it.
extern std::atomic<WindowHandle> mainWindow;
extern std::atomic<bool> quitRequested;
// The main window is visible, as the UI thread left it after its last show or
// hide. Any thread.
extern std::atomic<bool> mainWindowVisible;
extern std::string appDir;           // folder with index.html
extern bool startMaximized;
extern bool mainWindowShown;
extern std::string pendingDeepLink;  // UI thread
extern std::uint64_t lastToggleShowTick;
extern std::uint64_t windowListHash;
extern std::atomic<bool> windowListBusy;

}  // namespace vxshell
