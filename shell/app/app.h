// The shell's process entry: modes, start-up, message loop, shutdown.
#pragma once

#include <string>
#include <vector>

#include "app/startup.h"

namespace vxshell {

// Runs the whole process for the command line (argument 0 is the program) and
// returns the exit code: 0 normal end and second instance, 1 no folder with
// index.html, 2 web view unavailable, 3 web view failed, else the broker mode's
// or self-test's own code.
int runShell(const std::vector<std::string>& args);

// Platform half of the entry (app_linux.cpp / app_win.cpp).
namespace app_os {
void startWinsock();
void processSetup();
int systemDpi();
bool rectOnSomeMonitor(int x, int y, int w, int h);
// Creates the main window (hidden) with the start geometry and its handle.
bool createMainWindow(const StartGeometry& geometry);
// Shows the main window at start (maximised when asked).
void showMainAtStart(bool maximized);
void raiseTimerResolution();
enum class WebHostStart { Started, InitFailed, RuntimeMissing };
WebHostStart startMainWebHost();
}  // namespace app_os

}  // namespace vxshell
