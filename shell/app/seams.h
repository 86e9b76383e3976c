// What the main window and the channel services call in the desktop
// integration, updates and self-tests (tray, hotkeys, autostart, URL protocol,
// start probe, window state). Each entry starts as the behaviour of a shell
// without that part; start-up (installShellIntegration) fills them in, and
// tests replace entries to watch the calls.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct LaterParts {
  std::function<void()> trayIconAdd = [] {};
  std::function<void()> trayIconRemove = [] {};
  std::function<void(const std::string& url)> handleUrlProtocol = [](const std::string&) {};
  std::function<void()> setAutostart = [] {};
  std::function<void()> registerUrlProtocol = [] {};
  std::function<void()> reloadHotkeys = [] {};
  std::function<void()> startHotkeyPoll = [] {};
  std::function<void()> stopHotkeyPoll = [] {};
  std::function<void()> startProbe = [] {};
  std::function<void()> startUpdateLoop = [] {};
  std::function<void()> deliverPendingNotice = [] {};
  std::function<void(const std::string& reason)> saveWindowState = [](const std::string&) {};
  // Runs the self-test named by an argument beginning "--test-"; false when no
  // known test is named (the shell then starts normally).
  std::function<bool(const std::vector<std::string>& args, int& exitCode)> runSelfTest =
      [](const std::vector<std::string>&, int&) { return false; };
};
LaterParts& laterParts();

extern std::atomic<bool> trayIconShown;

