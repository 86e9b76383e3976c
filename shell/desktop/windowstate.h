// The main window's size, position and maximized state, kept in
// window-state.json in the data folder in 96-DPI units.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vxshell {

// <data folder>/window-state.json
std::string windowStateFilePath();

// What the system reports about a window, in device pixels.
struct WindowPlacement {
  int showCmd = 1;            // 1 normal, 2 minimized, 3 maximized
  unsigned flags = 0;         // 2: restores to maximized
  int left = 0, top = 0, right = 0, bottom = 0;  // the restored (normal) rectangle
  unsigned dpi = 96;          // 0 counts as 96
  bool visible = false;
};

// Win32 MulDiv: a * b / c rounded to the nearest integer (halves away from
// zero); -1 when c is 0.
int mulDiv(int a, int b, int c);

// The five keys of the file for the placement.
nlohmann::json windowStateObject(const WindowPlacement& placement);
// The file's text: indent 2, keys in alphabetical order.
std::string windowStateText(const nlohmann::json& state);

// Saves the placement (nullopt: it could not be read, nothing happens) unless
// the main window was never shown in this run, which only logs.
void saveWindowStateFrom(const std::optional<WindowPlacement>& placement, std::string_view reason);

// The platform's window: HWND on Windows, GtkWindow* on Linux.
using NativeWindow = void*;
std::optional<WindowPlacement> readWindowPlacement(NativeWindow window);
void saveWindowState(NativeWindow window, std::string_view reason);

// The main window's geometry at start from the window-state text: the size
// and position scaled to the DPI, the position only when onSomeMonitor accepts
// it, and the "fensterzustand geladen: ..." line for the log.
struct StartGeometry {
  bool maximized = false;
  int width = 900, height = 600;
  bool hasPosition = false;  // false: the system's default position
  int x = 0, y = 0;
  std::string logLine;       // "fensterzustand geladen: ..."
};
StartGeometry readStartGeometry(const std::string& stateText, int systemDpi,
                                const std::function<bool(int x, int y, int w, int h)>& onSomeMonitor);

// Applies the start geometry (size and position in the pixels that
// readStartGeometry gave; the position only when it lies at least partly on a
// monitor) to the main window before it is shown. Linux: a stored maximized
// state maximizes it, and it starts following its restored geometry from the
// stored rectangle. Start-up's window creation runs it.
void applyStartWindowState(NativeWindow window, const StartGeometry& state);
// Linux: follow the window's restored geometry from now on, so that a save
// while maximized stores the rectangle it returns to. No-op on Windows.
void trackWindowGeometry(NativeWindow window);

}  // namespace vxshell
