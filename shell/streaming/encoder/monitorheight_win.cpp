// Monitor heights from the display monitor enumeration.
#include "streaming/encoder/monitorheight.h"

#include <windows.h>

#include <vector>

namespace vxshell {

namespace {

BOOL CALLBACK collectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  // TRUE keeps the enumeration going; FALSE would end it after this monitor.
  return TRUE;
}

}  // namespace

int monitorHeight(int outputIdx) {
  std::vector<HMONITOR> monitors;
  EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&monitors));
  MONITORINFO info{};
  // GetMonitorInfoW fails unless cbSize holds the structure's size.
  info.cbSize = sizeof info;
  if (outputIdx >= 0 && static_cast<std::size_t>(outputIdx) < monitors.size() &&
      GetMonitorInfoW(monitors[static_cast<std::size_t>(outputIdx)], &info))
    return info.rcMonitor.bottom - info.rcMonitor.top;
  // The primary monitor's top left corner is the origin of the virtual screen, so the point (0, 0)
  // finds it; DEFAULTTONULL gives null when no monitor is there.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
  if (primary && GetMonitorInfoW(primary, &info)) return info.rcMonitor.bottom - info.rcMonitor.top;
  return 0;
}

}  // namespace vxshell
