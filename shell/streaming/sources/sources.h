// What the user can stream: the display monitors and the capture program's
// windows, and the cheap fingerprint of the visible top-level windows that
// tells the page when that choice changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vxshell {

// How long the capture program may take for its window list.
inline constexpr int kCaptureListTimeoutMs = 15000;

// The source list: one entry {"value", "label", "icon", "kind"} per monitor in
// the system's order, then one per window of the capture program's "--list"
// output in its order. Blocks while the capture program runs (at most
// timeoutMs); a capture program that is missing, prints nothing or runs too
// long leaves the monitors only. Any thread; on Linux the monitors come from
// GDK on the UI thread, and another thread waits for them at most 2 s.
nlohmann::json listCaptureSources(int timeoutMs = kCaptureListTimeoutMs);

// The entry of the monitor at `position` (from 0): "Bildschirm 1 – 1920×1080",
// with " · Haupt" for the primary monitor.
nlohmann::json monitorSource(int position, int width, int height, bool primary);

// Appends the window entries of the capture program's list output: one line
// per window (trailing carriage returns dropped), the handle, a tab, the
// title, and optionally a tab and the icon as base64 of a PNG file. Lines
// without a tab or with an empty handle or title are skipped, and so are the
// shell's own window and the desktop.
void appendWindowSources(std::string_view output, nlohmann::json& list);

// The fingerprint of the visible titled top-level windows: starts at the seed,
// and every counted window folds in its handle and its title's length in
// UTF-16 units.
inline constexpr std::uint64_t kWindowListSeed = 1469598103934665603ULL;
inline constexpr std::uint64_t kWindowListPrime = 1099511628211ULL;
constexpr std::uint64_t foldWindow(std::uint64_t hash, std::uint64_t handle, std::uint64_t titleUnits) {
  return (handle ^ (titleUnits << 48) ^ hash) * kWindowListPrime;
}

// The length in UTF-16 units of UTF-8 text; a byte that begins no valid
// sequence counts as one unit (it would become one replacement character).
std::size_t utf16Units(std::string_view utf8);

// The refresh thread's body: lists the sources, pushes "sources-updated" and
// clears windowListBusy, whatever happens on the way.
void refreshSourcesThread();

// Operating-system half (sources_linux.cpp / sources_win.cpp).
namespace sources_os {
// Appends one monitorSource entry per display monitor, in the system's order.
void appendMonitorSources(nlohmann::json& list);
// Folds the visible titled top-level windows into `hash`, in the system's
// order; false when the window list cannot be read (no display). UI thread.
// Allocates nothing of its own.
bool hashVisibleWindows(std::uint64_t& hash);
}  // namespace sources_os

}  // namespace vxshell
