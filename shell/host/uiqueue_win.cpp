// UI loop on the Win32 message queue of the UI thread. A message-only window
// receives the wake-up message and the timers.
#include "host/uiqueue.h"

#include <windows.h>

#include <atomic>
#include <map>

namespace vxshell {

namespace {

constexpr UINT kWakeMessage = WM_APP + 0x30;
HWND g_wakeWindow = nullptr;
std::map<int, std::uint64_t> g_generations;  // UI thread only

LRESULT CALLBACK wakeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kWakeMessage) {
    // Runs the queued work on the thread that owns the window, whichever thread called wake.
    drainUiQueue();
    return 0;
  }
  if (msg == WM_TIMER) {
    // KillTimer leaves WM_TIMER messages that are already queued, so a tick can arrive after
    // cancel. With its id gone from the map, such a tick is dropped here.
    auto it = g_generations.find(static_cast<int>(wParam));
    if (it != g_generations.end()) fireTimer(it->first, it->second);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

namespace ui_os {

void init() {
  if (g_wakeWindow) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = wakeProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VarnixUiQueue";
  RegisterClassW(&wc);
  // The window belongs to the thread that creates it, so init has to run on the thread that later
  // calls run.
  g_wakeWindow = CreateWindowExW(0, L"VarnixUiQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
}

void wake() {
  if (g_wakeWindow) PostMessageW(g_wakeWindow, kWakeMessage, 0, 0);
}

int run() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error, so the comparison with 0 ends the loop
  // in both cases.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

void quit(int exitCode) { PostQuitMessage(exitCode); }

void schedule(int id, std::uint64_t generation, unsigned periodMs) {
  g_generations[id] = generation;
  // Setting a timer again under the same id replaces the earlier one and restarts its period.
  SetTimer(g_wakeWindow, static_cast<UINT_PTR>(id), periodMs, nullptr);
}

void cancel(int id) {
  g_generations.erase(id);
  if (g_wakeWindow) KillTimer(g_wakeWindow, static_cast<UINT_PTR>(id));
}

}  // namespace ui_os

}  // namespace vxshell
