// Secondary web windows: small frameless windows above all others that show
// one page of the UI host in a web view of their own. The page gets the same
// bridge as the main page; its messages go to onWebMessage with this window as
// the one that receives the replies. The windows never take the keyboard
// focus and have no taskbar button. UI thread only.
//
// Without a web view (on Windows where the WebView2 runtime or SDK is missing)
// the window exists but shows no page: texts for the page are dropped and no
// navigation ever completes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/uiqueue.h"

namespace vxshell {

// A rectangle on the screen; on Windows in device pixels, on Linux in GDK's
// (logical) pixels, which the monitor's scale factor maps to device pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WebWindowSpec {
  std::string className;          // Win32 window class (registered once); WM_CLASS on X11
  std::string title;
  ScreenRect rect;                // where the hidden window is made
  std::uint32_t background = 0;   // 0xRRGGBB of the window and of the view before the page paints
  std::string page;               // below the UI host: "doorman.html"
  std::uint32_t replyMessage = 0; // the message whose texts go to the page
};

struct NavigationResult {
  bool ok = false;
  int errorStatus = 0;  // the web view's error number (0 when none came)
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;

  // The handle that the bridge's replies and other texts are posted to (with
  // the reply message given at creation); a post after the window is gone fails.
  virtual WindowHandle handle() const = 0;
  // The native window (HWND or X window id).
  virtual std::int64_t nativeId() const = 0;

  virtual bool hasView() const = 0;
  // Hands a JSON text to the page as a web message; dropped without a view.
  virtual void postToPage(const std::string& json) = 0;
  // Called after every completed navigation of the view, failed ones included.
  virtual void onNavigationCompleted(std::function<void(const NavigationResult&)> callback) = 0;
  // Runs a script in the page; `done` gets its result as JSON text, or
  // nothing when the script failed or there is no view.
  virtual void runScript(const std::string& script,
                         std::function<void(const std::optional<std::string>& resultJson)> done) = 0;
  virtual void reload() = 0;

  // The view's bounds (it fills the window) in device pixels; 0 x 0 without a view.
  virtual ScreenRect viewBounds() const = 0;
  virtual bool viewVisible() const = 0;
  virtual void setViewVisible(bool visible) = 0;

  // Moves and sizes the window and keeps it above the others.
  virtual void place(const ScreenRect& rect) = 0;
  virtual void showWithoutActivation() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // The DPI of the window's monitor (96 when it reports none).
  virtual int dpi() const = 0;
  // The work area of the monitor that holds the window (the primary monitor
  // when none does).
  virtual ScreenRect workArea() const = 0;
};

// Makes the window hidden and starts loading its page; null when the window
// could not be made.
std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec);

// The system DPI (96 when it reports none) and the primary monitor's work area
// (the monitor of the point 0,0).
int webWindowSystemDpi();
ScreenRect primaryWorkArea();

}  // namespace vxshell
