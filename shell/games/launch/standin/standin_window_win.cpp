/*
 * Shows a plain window for the given number of seconds, dispatching its messages about every 20
 * ms, then returns 0, or 2 when the window could not be created.
 */
#include <windows.h>

#include "games/launch/standin/standin_window.h"

namespace vxshell::standin {

int showWindowFor(int seconds) {
  HWND w = CreateWindowExW(0, L"STATIC", L"standin", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return 2;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(20);
  }
  return 0;
}

}  // namespace vxshell::standin
