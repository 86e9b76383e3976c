// The operating-system calls of the channels that tests replace: pickers, the
// browser, the file manager, process and installer starts, the pads and the
// signature check of downloaded programs.
//
// OsCalls holds the real calls (oscalls_linux.cpp / oscalls_win.cpp). A test
// derives from it, overrides what it fakes and installs its object with
// ScopedOsCalls; everything it leaves alone stays real.
#pragma once

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/gamepad.h"

namespace vxshell {

struct PickRequest {
  std::string title;
  bool folder = false;      // folder picker instead of a file picker
  std::string filterName;   // e.g. "Spiele"; empty: no filter
  std::string pattern;      // e.g. "*.exe;*.lnk"
};

// The result code of a process start: ok, and the platform's value for the log.
struct StartResult {
  bool ok = false;
  long code = 0;
};

struct OsCalls {
  virtual ~OsCalls() = default;
  // The file or folder the user picked (UTF-8), or null.
  virtual nlohmann::json pickFile(const PickRequest& request);
  // Opens the address in the default browser.
  virtual void openExternalUrl(const std::string& url);
  // Opens the file manager with the file selected.
  virtual void showInFolder(const std::string& path);
  // The running program.
  virtual std::string executablePath();
  // Starts a program detached from the shell.
  virtual StartResult startProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const std::string& dir);
  // XInput's state of a slot (0 to 3); false for an empty slot.
  virtual bool readPadState(int slot, PadState& out);
  // True when the file's signature is valid and its signer is the product's
  // publisher. This build carries no signature check and refuses every file.
  virtual bool verifySignedBinary(const std::string& path);
  // Runs a downloaded installer silently ("/S"); its result is not evaluated.
  virtual void startInstaller(const std::string& path);
};

// The installed calls: the real ones unless a test installed its own. Any thread.
OsCalls& osCalls();

// The id of this process.
long currentProcessId();

// Installs a test's calls for the life of this object (not nested across threads:
// install before the calls run, remove after they ended).
class ScopedOsCalls {
 public:
  explicit ScopedOsCalls(OsCalls& calls);
  ~ScopedOsCalls();
  ScopedOsCalls(const ScopedOsCalls&) = delete;
  ScopedOsCalls& operator=(const ScopedOsCalls&) = delete;

 private:
  OsCalls* previous_;
};

}  // namespace vxshell
