// What the main window and the shell's channels call in the desktop
// integration (tray, hotkeys, autostart, URL protocol, window state). Each
// entry starts as the behaviour of a shell without that part; start-up
// (installShellIntegration) fills them in, and tests replace entries to watch
// the calls.
#pragma once

#include <atomic>
#include <functional>
#include <string>

struct LaterParts {
  std::function<void()> trayIconAdd = [] {};
  std::function<void()> trayIconRemove = [] {};
  std::function<void(const std::string& url)> handleUrlProtocol = [](const std::string&) {};
  std::function<void()> setAutostart = [] {};
  std::function<void()> reloadHotkeys = [] {};
  std::function<void(const std::string& reason)> saveWindowState = [](const std::string&) {};
};
LaterParts& laterParts();

extern std::atomic<bool> trayIconShown;

