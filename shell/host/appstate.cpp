/*
 * Holds the process-wide state that the UI thread and other threads share, and turns shell actions
 * into messages for the main window. Other threads ask for an action through postShellAction,
 * which only queues it, so the work happens where the window's messages are handled. The atomic
 * variables can be read from any thread; the plain ones have no synchronisation of their own.
 */
#include "host/appstate.h"

#include <chrono>
#include <utility>

namespace vxshell {

std::atomic<WindowHandle> mainWindow{0};

void postShellAction(ShellAction action, std::int64_t lParam) {
  UiMessage m;
  m.id = WM_SHELL_ACTION;
  // The receiver casts wParam back to ShellAction, so Quit travels as 7.
  m.wParam = static_cast<std::uint64_t>(action);
  m.lParam = lParam;
  postWindowMessage(mainWindow.load(), std::move(m));
}
std::atomic<bool> quitRequested{false};
std::atomic<bool> mainWindowVisible{false};
std::string appDir;
bool startMaximized = false;
bool mainWindowShown = false;
std::string pendingDeepLink;
std::uint64_t lastToggleShowTick = 0;
std::uint64_t windowListHash = 0;
std::atomic<bool> windowListBusy{false};


// A new MainTimer id needs a case here too, otherwise it yields nullptr like the gaps in the
// numbering, for example 108 or 116.
const char* mainTimerName(int id) {
  switch (id) {
    case IDT_LAUNCH_WATCH: return "IDT_LAUNCH_WATCH";
    case IDT_EXTERNAL_GAMES: return "IDT_EXTERNAL_GAMES";
    case IDT_VIEWER_POLL: return "IDT_VIEWER_POLL";
    case IDT_ADAPTIVE_BITRATE: return "IDT_ADAPTIVE_BITRATE";
    case IDT_STREAM_RESTART: return "IDT_STREAM_RESTART";
    case IDT_GROUP_HEARTBEAT: return "IDT_GROUP_HEARTBEAT";
    case IDT_WATCH_LINK: return "IDT_WATCH_LINK";
    case IDT_OSD_FOREGROUND: return "IDT_OSD_FOREGROUND";
    case IDT_ADDRESS_WATCH: return "IDT_ADDRESS_WATCH";
    case IDT_OSD_DATA: return "IDT_OSD_DATA";
    case IDT_LAN_GROUPS: return "IDT_LAN_GROUPS";
    case IDT_DEEP_LINK: return "IDT_DEEP_LINK";
    case IDT_WINDOW_LIST: return "IDT_WINDOW_LIST";
    case IDT_OSD_INIT: return "IDT_OSD_INIT";
    case IDT_OSD_HIDE: return "IDT_OSD_HIDE";
    case IDT_FOCUS_WEBVIEW: return "IDT_FOCUS_WEBVIEW";
    case IDT_ANALYSIS_TICK: return "IDT_ANALYSIS_TICK";
    case IDT_NET_STATS: return "IDT_NET_STATS";
    case IDT_SAVE_WINDOW_STATE: return "IDT_SAVE_WINDOW_STATE";
    default: return nullptr;
  }
}

}  // namespace vxshell
#include "host/guistate.h"
namespace vxshell {
namespace {
// False until setGuiAvailable(true) is called, so code that runs earlier sees no display.
std::atomic<bool> g_guiAvailable{false};
}
bool guiAvailable() { return g_guiAvailable.load(); }
void setGuiAvailable(bool available) { g_guiAvailable = available; }

}  // namespace vxshell
