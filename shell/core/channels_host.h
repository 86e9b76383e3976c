// Connects the page channels to the shell's host: the main window, events,
// timers and the facades of the games, overlay, analysis and streaming
// subsystems. Hooks of parts that the host does not own (tray, autostart,
// hotkeys, updates) keep their defaults here.
#pragma once

// Fills channelServices() with the host's functions. Called once at start-up on
// the UI thread (tests may call it again).
void installChannelServices();
