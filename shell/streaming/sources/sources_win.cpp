// Monitors from the display monitor enumeration; the window-list fingerprint
// from the top-level window enumeration, leaving out windows that the desktop
// window manager keeps cloaked (other virtual desktops, suspended apps).
#include <windows.h>
#include <dwmapi.h>

#include "streaming/sources/sources.h"

namespace vxshell {

namespace sources_os {

namespace {

struct MonitorEnumeration {
  nlohmann::json* list = nullptr;
  int position = 0;
};

BOOL CALLBACK enumMonitorSources(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& state = *reinterpret_cast<MonitorEnumeration*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  int width = 0, height = 0;
  bool primary = false;
  if (GetMonitorInfoW(monitor, &info)) {
    width = info.rcMonitor.right - info.rcMonitor.left;
    height = info.rcMonitor.bottom - info.rcMonitor.top;
    primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  }
  try {
    state.list->push_back(monitorSource(state.position, width, height, primary));
  } catch (...) {
    return FALSE;  // no exception leaves the system's callback
  }
  ++state.position;
  return TRUE;
}

BOOL CALLBACK hashVisibleWindow(HWND window, LPARAM data) {
  if (!IsWindowVisible(window)) return TRUE;
  const int length = GetWindowTextLengthW(window);
  if (length < 1) return TRUE;
  DWORD cloaked = 0;
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked))) cloaked = 0;
  if (cloaked != 0) return TRUE;
  auto& hash = *reinterpret_cast<std::uint64_t*>(data);
  hash = foldWindow(hash, reinterpret_cast<std::uintptr_t>(window), static_cast<std::uint64_t>(length));
  return TRUE;
}

}  // namespace

void appendMonitorSources(nlohmann::json& list) {
  MonitorEnumeration state{&list, 0};
  EnumDisplayMonitors(nullptr, nullptr, enumMonitorSources, reinterpret_cast<LPARAM>(&state));
}

bool hashVisibleWindows(std::uint64_t& hash) {
  EnumWindows(hashVisibleWindow, reinterpret_cast<LPARAM>(&hash));
  return true;
}

}  // namespace sources_os

}  // namespace vxshell
