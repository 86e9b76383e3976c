// Connects the shell integration (hotkeys, tray, autostart, URL protocol,
// window state, start probe) to the shell's start-up, main window and page.
// Called once on the main thread before runShell.
#pragma once

#include <string>

namespace vxshell {

void installShellIntegration();

// The tray icon, with the main window's record of it kept in step. UI thread.
void addShellTrayIcon();
void removeShellTrayIcon();
// Saves the main window's state (the reason goes into the log line). UI thread.
void saveMainWindowState(const std::string& reason);
// The hotkey table from the settings, with the main window's geometry followed. UI thread.
void reloadShellHotkeys();

// Platform half (integration_wiring_linux.cpp / integration_wiring_win.cpp).
// The native main window (GtkWindow* or HWND), UI thread only.
void* integrationNativeMainWindow();
// Process-wide set-up that must come before any other call (Linux: Xlib threads).
void integrationProcessSetup();

}  // namespace vxshell
