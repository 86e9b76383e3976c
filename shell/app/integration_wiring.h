// Connects the shell integration (hotkeys, tray, autostart, URL protocol,
// window state, start probe) to the shell's start-up, main window and page.
// Called once on the main thread before runShell.
#pragma once

void installShellIntegration();

// Platform half (integration_wiring_linux.cpp / integration_wiring_win.cpp).
// The native main window (GtkWindow* or HWND), UI thread only.
void* integrationNativeMainWindow();
// Process-wide set-up that must come before any other call (Linux: Xlib threads).
void integrationProcessSetup();
