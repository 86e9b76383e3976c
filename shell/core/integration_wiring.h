// Connects the shell integration (hotkeys, tray, autostart, URL protocol,
// window state, start probe) to the shell's start-up, main window and page.
// Called once on the main thread before runShell.
#pragma once

void installShellIntegration();
