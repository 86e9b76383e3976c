// The main window: its portable logic (frame hit test, minimum size, timers,
// application messages, hand-off, show/toggle, close) over a small native half.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/windowstate.h"
#include "host/uiqueue.h"

namespace vxshell {

enum class HitCode { Client, Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight };
// The resize border of the borderless window: 6 device pixels on every edge.
HitCode frameHitTest(int x, int y, int width, int height);


struct PixelSize {
  int width = 0;
  int height = 0;
};
// 700 x 500 at 96 DPI, scaled to the window's DPI (96 when dpi is 0).
PixelSize minimumTrackSize(int dpi);

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
// The web view's bounds in the client area: inset 6, 3, 6, 6 unless maximised.
PixelRect webViewBounds(const PixelRect& client, bool maximized);

// What a single-instance hand-off payload asks for.
struct HandOff {
  enum Kind { Nothing, Show, Url } kind = Nothing;
  std::string url;  // for Url: the text from the first "varnix://" to the end
};
HandOff decideHandOff(std::string_view payload);

// toggleMainWindow's rule: true when the window must be shown.
bool toggleShouldShow(bool visibleAndNotMinimized, bool isForeground, std::uint64_t now,
                      std::uint64_t lastToggleShowTick);

enum class SizeKind { Restored, Minimized, Maximized, Other };
// Show: plain show; Restore: out of the minimised state (to the size it had
// before); Maximized; Default: the start's show command; Minimize: minimised;
// Unmaximize: from maximised back to the restored size.
enum class ShowCommand { Show, Restore, Maximized, Default, Minimize, Unmaximize };

// The native half of the main window (GTK or Win32). UI thread only.
class NativeMainWindow {
 public:
  virtual ~NativeMainWindow() = default;
  virtual bool visible() = 0;
  virtual bool minimized() = 0;
  virtual bool maximized() = 0;
  virtual bool isForeground() = 0;
  virtual void show(ShowCommand command) = 0;
  virtual void hide() = 0;
  virtual void destroy() = 0;
  virtual void forceForeground() = 0;
  // Remembers the foreground window unless it is ours or the overlay.
  virtual void rememberPreviousForeground() = 0;
  // Gives the remembered window the foreground (restoring it when minimised) and
  // forgets it.
  virtual void restorePreviousForeground() = 0;
  virtual bool hasWebView() = 0;
  virtual bool webViewVisible() = 0;
  virtual void setWebViewVisible(bool visible) = 0;
  virtual void layoutWebView() = 0;
  virtual void focusWebView() = 0;
  // Hands an event or reply (JSON text) to the page; dropped without a web view.
  virtual void postToWebView(const std::string& json) = 0;
  // "fenster=... client=... arbeit=..." of the geometry log line.
  virtual std::string geometryText() = 0;
  virtual void synthesizeAltPress() {}
  // Native window ids (X11 window, HWND) as the stream source names them.
  virtual std::int64_t nativeId() { return 0; }
  virtual std::int64_t previousForegroundId() { return 0; }
  virtual bool nativeWindowExists(std::int64_t) { return false; }
};

void setNativeMainWindow(NativeMainWindow* native);
NativeMainWindow* nativeMainWindow();

// The main window's procedure for application messages and timers.
void mainWindowProc(WindowHandle window, UiMessage& message);
void onMainTimer(int id);
// Creates the handle of the main window over its native half and installs the
// timer dispatch; sets mainWindow.
WindowHandle createMainWindowHandle(NativeMainWindow* native);

// Native events, UI thread.
void onMainSize(SizeKind kind);
void onMainExitSizeMove();
void onMainClose();
void onMainCopyData(std::string_view payload);
void onMainDeviceChange();
void onMainFocus();
void onMainDestroyed();  // ends the UI loop with exit code 0

void showMain();
void toggleMainWindow();
// The page's caption buttons. UI thread.
void minimizeMainWindow();
// Maximises a restored window and restores a maximised one.
void toggleMaximizeMainWindow();
// Any thread: runs the close logic (onMainClose) as a posted WM_CLOSE would,
// after the current task. With quit set, minimizeToTray does not hide instead.
void postMainClose(bool quit);
void toggleMainWindowAt(std::uint64_t now);
void onTrayMenuCommand(int command);
// A tray notification (WM_SHELL_TRAY; the kTrayEvent codes of
// desktop/trayicon.h): a left click toggles the window, a right click shows
// the menu, a menu command runs it, a balloon click shows the window and
// delivers the update notice or pushes "show-forward-help". UI thread.
void handleTrayEvent(std::int64_t event, int menuCommand);
// Acts on a deep link: shows the main window and pushes "deep-join" or
// "show-forward-help"; anything else does nothing. UI thread.
void handleUrlProtocol(const std::string& link);
// The main window's record of the tray icon.
extern std::atomic<bool> trayIconShown;
void onShellAction(std::uint64_t action, std::int64_t windowArg);
// The window that the stream hotkey streams: the hotkey's foreground window,
// or the remembered previous one when that is none or the main window; 0
// when the window no longer exists.
std::int64_t broadcastHotkeyTarget(NativeMainWindow* native, std::int64_t hotkeyWindow);

}  // namespace vxshell
