// Process entry and start-up of the shell: the command line, the folder
// search, the data folder, the window geometry at start, and the single
// instance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/windowstate.h"
#include "host/webhost.h"

namespace vxshell {

// What the command line asks for. Argument 0 (the program) is never examined.
struct StartOptions {
  std::string brokerMode;        // the first of the four broker switches, or empty
  bool restartWait = false;      // a "--restart-wait" followed by another argument
  std::string restartWaitValue;  // that argument
  bool selfTest = false;         // some argument begins "--test-"
  std::string appDirArg;         // the last "--appdir" value
  bool minimized = false;        // "--minimized" anywhere
  std::vector<std::string> deepLinks;  // every "varnix://" argument, in order
};
StartOptions parseStartOptions(const std::vector<std::string>& args);

// The hand-off payload of a second instance: arguments 1 to n-1 joined by one blank.
std::string handOffPayload(const std::vector<std::string>& args);

// Decimal process id as _wtoi reads it (leading blanks, sign, digits; 0 otherwise).
long parseProcessId(const std::string& text);

// The folder part of a path (up to its last separator); empty when it has none.
std::string parentFolder(const std::string& path);
// True when <folder>/index.html exists (a sub-folder of that name counts).
bool hasIndexHtml(const std::string& folder);
// The UI folder: the "--appdir" value when it holds index.html, else the current
// folder, else the executable's folder and up to five of its parents; empty
// when none holds index.html.
std::string findUiFolder(const std::string& appDirArg, const std::string& currentDir, const std::string& exeFolder);

// The executable's folder with "bin" appended when that sub-folder holds PresentMon.exe.
std::string brokerToolDirFor(const std::string& exeFolder);

// Creates the data folder and its "media" sub-folder and copies the earlier
// product's files once (never overwriting). Returns true when it migrated.
bool prepareDataFolder(const std::string& dataDir, const std::string& legacyDir);


// Operating-system helpers of start-up (startup_linux.cpp / startup_win.cpp).
std::string exeDir();
std::string currentDirectory();
bool copyFileNoOverwrite(const std::string& from, const std::string& to);
void createFolder(const std::string& path);
std::vector<std::string> listPlainFiles(const std::string& folder);  // names of non-folder entries
// Waits at most timeoutMs for the process to end; returns at once when it cannot be opened.
void waitForProcessExit(long processId, int timeoutMs);
// An error message box without owner (or over the main window when it exists);
// without a display the text goes to standard error.
void showErrorMessage(const std::string& text);

// Single instance. claimSingleInstance is false when another shell owns it.
bool claimSingleInstance();
// Second instance: hands the payload to the running shell, waiting a few seconds
// at most; false when no running shell took it.
bool forwardToRunningShell(const std::string& payload);
// First instance, UI thread, once the main window exists: hand-offs from later
// instances reach the callback on the UI thread (Windows: WM_COPYDATA does it).
void listenForHandOffs(std::function<void(const std::string& payload)> onHandOff);

}  // namespace vxshell
