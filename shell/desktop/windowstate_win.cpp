// GetWindowPlacement and the window's DPI.
#include "desktop/windowstate.h"

#include <windows.h>

namespace vxshell {

namespace {
// The function is looked up at run time, once, since older Windows lacks it; without it, or when
// it reports 0, the result is 96.
UINT windowDpi(HWND w) {
  using Fn = UINT(WINAPI*)(HWND);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = fn ? fn(w) : 0;
  return dpi == 0 ? 96 : dpi;
}
}  // namespace

// Nothing to follow: GetWindowPlacement itself reports the normal rectangle while the window is
// maximized.
void trackWindowGeometry(NativeWindow) {}

std::optional<WindowPlacement> readWindowPlacement(NativeWindow window) {
  HWND w = static_cast<HWND>(window);
  WINDOWPLACEMENT wp{};
  // The length must be set before the call, or GetWindowPlacement can fail.
  wp.length = sizeof(wp);
  if (!w || !GetWindowPlacement(w, &wp)) return std::nullopt;
  WindowPlacement p;
  p.showCmd = static_cast<int>(wp.showCmd);
  p.flags = wp.flags;
  p.left = wp.rcNormalPosition.left;
  p.top = wp.rcNormalPosition.top;
  p.right = wp.rcNormalPosition.right;
  p.bottom = wp.rcNormalPosition.bottom;
  p.dpi = windowDpi(w);
  p.visible = IsWindowVisible(w) != FALSE;
  return p;
}

void applyStartWindowState(NativeWindow window, const StartGeometry& s) {
  HWND w = static_cast<HWND>(window);
  if (!w) return;
  // The geometry is in the system DPI's pixels already (readStartGeometry).
  const int width = s.width, height = s.height;
  // Sizing must neither reorder nor activate the window.
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  int x = 0, y = 0;
  if (s.hasPosition) {
    x = s.x;
    y = s.y;
    RECT r{x, y, x + width, y + height};
    // A rectangle that meets no monitor keeps the window where it is; the size still applies.
    if (!MonitorFromRect(&r, MONITOR_DEFAULTTONULL)) flags |= SWP_NOMOVE;
  } else {
    flags |= SWP_NOMOVE;
  }
  SetWindowPos(w, nullptr, x, y, width, height, flags);
}

}  // namespace vxshell
