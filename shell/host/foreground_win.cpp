/*
 * Raises a window by briefly sharing input state with the thread that owns the current foreground
 * window.
 */
#include "host/foreground_win.h"

namespace vxshell {

void forceForegroundWindow(HWND hwnd) {
  if (!hwnd) return;
  HWND fg = GetForegroundWindow();
  const DWORD self = GetCurrentThreadId();
  const DWORD other = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  // Skipped when this thread already owns the foreground window; the result is kept so that only a
  // successful attachment is undone.
  const bool attach = fg && other != self && AttachThreadInput(self, other, TRUE);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  BringWindowToTop(hwnd);
  SetForegroundWindow(hwnd);
  SetActiveWindow(hwnd);
  SetFocus(hwnd);
  if (attach) AttachThreadInput(self, other, FALSE);
}

}  // namespace vxshell
