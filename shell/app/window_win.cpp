// The main window on Win32: class "VarnixShell", borderless frame with its own
// resize border, WM_COPYDATA hand-off.
#include "app/window.h"
#include "app/window_win.h"
#include "desktop/tray/trayicon.h"

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include "app/app.h"
#include "base/fileutil.h"
#include "app/integration_wiring.h"
#include "host/appstate.h"
#include "host/foreground_win.h"
#include "app/webhost/webhost_win.h"

namespace vxshell {

namespace {

// Set by createMainWindow() and null again after WM_DESTROY. Methods can be called outside that
// span, hence their null checks.
HWND g_hwnd = nullptr;
// The last foreground window that was not this one; used once, then cleared.
HWND g_previousForeground = nullptr;
int g_showCommand = SW_SHOWDEFAULT;

std::string rectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// Turns the portable logic's requests into Win32 calls. It holds no state of its own: the handles
// are in the globals above, and mainWindowVisible mirrors visibility for other code.
class Win32MainWindow : public NativeMainWindow {
 public:
  bool visible() override { return g_hwnd && IsWindowVisible(g_hwnd); }
  bool minimized() override { return g_hwnd && IsIconic(g_hwnd); }
  bool maximized() override { return g_hwnd && IsZoomed(g_hwnd); }
  bool isForeground() override { return g_hwnd && GetForegroundWindow() == g_hwnd; }
  void show(ShowCommand c) override {
    if (!g_hwnd) return;
    int command = SW_SHOW;
    switch (c) {
      case ShowCommand::Maximized: command = SW_SHOWMAXIMIZED; break;
      case ShowCommand::Restore: command = SW_RESTORE; break;
      case ShowCommand::Default: command = g_showCommand; break;
      case ShowCommand::Minimize: command = SW_MINIMIZE; break;
      case ShowCommand::Unmaximize: command = SW_RESTORE; break;
      default: break;
    }
    ShowWindow(g_hwnd, command);
    // Read back from the window instead of assumed, since the start command may itself be one that
    // hides.
    mainWindowVisible.store(visible());
  }
  void hide() override {
    if (g_hwnd) ShowWindow(g_hwnd, SW_HIDE);
    mainWindowVisible.store(false);
  }
  void destroy() override {
    // Cleared first because DestroyWindow delivers WM_DESTROY before it returns; the handlers then
    // already see the window as gone, and g_hwnd is null afterwards.
    mainWindowVisible.store(false);
    if (g_hwnd) DestroyWindow(g_hwnd);
  }
  void forceForeground() override { forceForegroundWindow(g_hwnd); }
  void rememberPreviousForeground() override {
    HWND fg = GetForegroundWindow();
    // The shell itself is never remembered, or hiding it would hand the foreground back to the
    // window being hidden.
    if (fg && fg != g_hwnd) g_previousForeground = fg;
  }
  void restorePreviousForeground() override {
    // The remembered window may have closed since. A minimized one is restored first, because
    // activating it alone would leave it minimized.
    if (g_previousForeground && IsWindow(g_previousForeground)) {
      if (IsIconic(g_previousForeground)) ShowWindow(g_previousForeground, SW_RESTORE);
      SetForegroundWindow(g_previousForeground);
    }
    g_previousForeground = nullptr;
  }
  std::int64_t nativeId() override { return reinterpret_cast<std::int64_t>(g_hwnd); }
  std::int64_t previousForegroundId() override { return reinterpret_cast<std::int64_t>(g_previousForeground); }
  bool nativeWindowExists(std::int64_t id) override {
    return id != 0 && IsWindow(reinterpret_cast<HWND>(static_cast<intptr_t>(id)));
  }
  bool hasWebView() override { return mainWebViewExists(); }
  bool webViewVisible() override { return hasWebView() && mainWebViewVisible(); }
  void setWebViewVisible(bool on) override {
    if (hasWebView()) setMainWebViewVisible(on);
  }
  void layoutWebView() override {
    if (hasWebView()) layoutMainWebView();
  }
  void focusWebView() override {
    if (hasWebView()) focusMainWebView();
  }
  void postToWebView(const std::string& json) override {
    if (hasWebView()) postToMainWebView(json);
  }
  std::string geometryText() override {
    RECT w{}, c{};
    GetWindowRect(g_hwnd, &w);
    GetClientRect(g_hwnd, &c);
    // Moves the client rectangle to screen coordinates so it can be compared with the other two;
    // the 2 stands for the RECT's two corners, treated as points.
    MapWindowPoints(g_hwnd, nullptr, reinterpret_cast<POINT*>(&c), 2);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(g_hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    return "fenster=" + rectText(w) + " client=" + rectText(c) + " arbeit=" + rectText(mi.rcWork);
  }
  void synthesizeAltPress() override {
    keybd_event(VK_MENU, 0, 0, 0);
    // The release has to follow the press, or Alt would stay down for the whole desktop.
    keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  }
};

Win32MainWindow g_native;

UINT dpiOf(HWND hwnd) {
  const UINT dpi = GetDpiForWindow(hwnd);
  // GetDpiForWindow gives 0 for an invalid window; 96 means 100 % scaling.
  return dpi ? dpi : 96;
}

// WM_NCCALCSIZE below makes the whole window client area, so the default answer at the edges is
// HTCLIENT. This puts the resize zones back, except when maximized.
LRESULT hitTest(HWND hwnd, LPARAM lParam, LRESULT def) {
  if (def != HTCLIENT || IsZoomed(hwnd)) return def;
  // The casts to short keep the sign: on a monitor left of the primary one, 0xFFF6 must become -10
  // and not 65526.
  POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ScreenToClient(hwnd, &p);
  RECT c;
  GetClientRect(hwnd, &c);
  switch (frameHitTest(p.x, p.y, c.right, c.bottom)) {
    case HitCode::TopLeft: return HTTOPLEFT;
    case HitCode::TopRight: return HTTOPRIGHT;
    case HitCode::BottomLeft: return HTBOTTOMLEFT;
    case HitCode::BottomRight: return HTBOTTOMRIGHT;
    case HitCode::Top: return HTTOP;
    case HitCode::Bottom: return HTBOTTOM;
    case HitCode::Left: return HTLEFT;
    case HitCode::Right: return HTRIGHT;
    default: return HTCLIENT;
  }
}

// Only ever shrinks the rectangle. A maximized window overhangs the monitor by its frame, so a
// left edge of -8 becomes 0; without monitor data it stays untouched.
void clampToWorkArea(HWND hwnd, RECT& r) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (!GetMonitorInfoW(mon, &mi)) return;
  RECT work = mi.rcWork;
  APPBARDATA abd{};
  abd.cbSize = sizeof abd;
  // A taskbar that hides itself takes nothing from the work area. One pixel is left free at its
  // edge so the pointer can still call it up: a bottom of 1080 becomes 1079.
  if (SHAppBarMessage(ABM_GETSTATE, &abd) & ABS_AUTOHIDE) {
    const UINT edges[] = {ABE_BOTTOM, ABE_TOP, ABE_LEFT, ABE_RIGHT};
    for (UINT edge : edges) {
      APPBARDATA q{};
      q.cbSize = sizeof q;
      q.uEdge = edge;
      q.rc = mi.rcMonitor;
      if (!SHAppBarMessage(ABM_GETAUTOHIDEBAREX, &q)) continue;
      if (edge == ABE_BOTTOM) work.bottom -= 1;
      if (edge == ABE_TOP) work.top += 1;
      if (edge == ABE_LEFT) work.left += 1;
      if (edge == ABE_RIGHT) work.right -= 1;
    }
  }
  if (r.left < work.left) r.left = work.left;
  if (r.top < work.top) r.top = work.top;
  if (r.right > work.right) r.right = work.right;
  if (r.bottom > work.bottom) r.bottom = work.bottom;
}

}  // namespace

HWND nativeMainWindowHwnd() { return g_hwnd; }


// Translates messages into the portable onMain... handlers. It works with the `hwnd` it is given,
// because the first messages arrive inside CreateWindowExW, before g_hwnd is set.
LRESULT CALLBACK mainWindowProcWin(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      // Runs while g_hwnd is still valid, so the handler can still use the window.
      onMainDestroyed();
      g_hwnd = nullptr;
      return 0;
    case WM_SIZE:
      onMainSize(wParam == SIZE_MAXIMIZED   ? SizeKind::Maximized
                 : wParam == SIZE_RESTORED  ? SizeKind::Restored
                 : wParam == SIZE_MINIMIZED ? SizeKind::Minimized
                                            : SizeKind::Other);
      return 0;
    case WM_EXITSIZEMOVE: onMainExitSizeMove(); return 0;
    case WM_SETFOCUS: onMainFocus(); return 0;
    case WM_CLOSE: onMainClose(); return 0;
    case WM_QUERYENDSESSION: saveMainWindowState("queryendsession"); return TRUE;
    case WM_ENDSESSION:
      // wParam is zero when the session's end was called off after all.
      if (wParam) saveMainWindowState("endsession");
      return 0;
    case WM_GETMINMAXINFO: {
      const PixelSize s = minimumTrackSize(static_cast<int>(dpiOf(hwnd)));
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
      mmi->ptMinTrackSize.x = s.width;
      mmi->ptMinTrackSize.y = s.height;
      return 0;
    }
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      std::string payload;
      // Copied by length, because the data need not end in a zero and is valid only during this
      // message. Without data the payload is empty, which shows the window.
      if (cds && cds->lpData) payload.assign(static_cast<const char*>(cds->lpData), cds->cbData);
      onMainCopyData(payload);
      return TRUE;
    }
    case WM_NCCALCSIZE:
      // Returning 0 lets the client area cover the whole window, which removes the standard frame.
      // lParam points to NCCALCSIZE_PARAMS only if wParam is set, so that is tested before the
      // cast.
      if (wParam && IsZoomed(hwnd)) clampToWorkArea(hwnd, reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0]);
      return 0;
    case WM_NCHITTEST: return hitTest(hwnd, lParam, DefWindowProcW(hwnd, msg, wParam, lParam));
    case WM_DEVICECHANGE:
      onMainDeviceChange();
      // Leaves the switch instead of returning, so the default procedure sees the message as well.
      break;
    case WM_SHELL_TRAY: handleTrayEvent(static_cast<std::int64_t>(lParam), 0); return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Has to run before the window is first shown to have an effect on that show.
void setStartShowCommand(int showCommand) { g_showCommand = showCommand; }

namespace app_os {

int systemDpi() {
  const UINT dpi = GetDpiForSystem();
  return dpi ? static_cast<int>(dpi) : 96;
}

// Touching a monitor by any part is enough; a window remembered on an unplugged screen gives
// false.
bool rectOnSomeMonitor(int x, int y, int w, int h) {
  RECT r{x, y, x + w, y + h};
  return MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
}

// Creates the window hidden (no WS_VISIBLE); showMainAtStart() shows it later. The start state is
// applied before the handle makes g_native reachable for the portable logic.
bool createMainWindow(const StartGeometry& g) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = mainWindowProcWin;
  wc.hInstance = inst;
  wc.hIcon = LoadIconW(inst, L"IDI_ICON1");
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = CreateSolidBrush(RGB(15, 15, 15));
  wc.lpszClassName = L"VarnixShell";
  RegisterClassExW(&wc);
  g_hwnd = CreateWindowExW(0, L"VarnixShell", L"Varnix", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           g.width, g.height, nullptr, nullptr, inst, nullptr);
  if (!g_hwnd) return false;
  applyStartWindowState(g_hwnd, g);
  createMainWindowHandle(&g_native);
  const DWORD corner = 2;  // DWMWCP_ROUND
  DwmSetWindowAttribute(g_hwnd, 33 /* DWMWA_WINDOW_CORNER_PREFERENCE */, &corner, sizeof corner);
  // Forces a new WM_NCCALCSIZE so that the borderless frame takes effect; the other flags keep
  // position, size and stacking order.
  SetWindowPos(g_hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
  return true;
}

void showMainAtStart(bool maximized) {
  if (g_hwnd) ShowWindow(g_hwnd, maximized ? SW_SHOWMAXIMIZED : g_showCommand);
  // Asks the window, since g_showCommand may have left it hidden or minimized.
  mainWindowVisible.store(g_hwnd && IsWindowVisible(g_hwnd));
}

}  // namespace app_os

}  // namespace vxshell
