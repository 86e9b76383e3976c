// The page channels: the registry that every subsystem registers its channels
// in (one record each), the dispatcher over it, and ChannelServices.
//
// Channels call their subsystems through the subsystems' headers.
// ChannelServices holds what tests replace: the operating-system calls
// (pickers, browser, file manager, process start, Steam's folder, pads, the
// installer) with their real implementations, and the calls into the updater,
// which start as a shell without it; start-up (installChannelServices)
// connects the shell's quit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/gamepad.h"
#include "host/appstate.h"

// ---------------------------------------------------------------- registry

// How a channel runs: inline on the UI thread, on a worker thread of its own,
// or synchronously in the dispatcher before the table (the page's sendSync
// channels, reachable by invoke too).
enum class ChannelRun { Inline, Worker, Synchronous };

using ChannelTest = bool (*)(const nlohmann::json& args);
using ChannelHandler = nlohmann::json (*)(const std::string& channel, const nlohmann::json& args);

// One channel as its owner registers it.
struct ChannelRecord {
  int position = 0;          // place in the table: names are tested in this order
  const char* name = "";     // exact name, or the prefix of a family
  ChannelTest test = nullptr;  // the argument test; a refused call answers null
  ChannelHandler handler = nullptr;
  ChannelRun run = ChannelRun::Inline;
  std::span<const char* const> family{};  // not empty: a prefix entry and its members
};

// A handler that needs only the arguments.
template <nlohmann::json (*F)(const nlohmann::json&)>
nlohmann::json plain(const std::string&, const nlohmann::json& args) {
  return F(args);
}

// Installs the channel table made of the records (any order; sorted by
// position) plus the dispatcher's own synchronous channels. Called on the UI
// thread before pages run; a later call replaces the table (tests). False when
// a name or position repeats or a prefix entry is not inline: the table is
// installed all the same, and the log names the record.
bool installChannels(std::vector<ChannelRecord> records);

// True for an exact channel name whose record runs on a worker.
bool isWorkerChannel(std::string_view channel);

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

struct ChannelServices {
  using json = nlohmann::json;
  template <class T>
  using fn = std::function<T>;

  // --- Shell host ---
  fn<void()> quitShell = [] {};        // sets quitRequested, then posts WM_CLOSE

  // --- Installer update ---
  fn<void(bool manual)> startUpdateCheck = [](bool) {};
  fn<std::string()> pendingUpdateUrl = [] { return std::string(); };
  fn<void()> downloadUpdate = [] {};  // thread body; the running flag is cleared after it
  fn<std::string()> downloadedInstallerPath = [] { return std::string(); };
  fn<bool(const std::string& path)> verifySignedBinary = [](const std::string&) { return false; };
  fn<void(const std::string& path)> startInstaller;  // runs the installer silently ("/S")

  // --- Operating system (real implementations by default) ---
  fn<json(const PickRequest&)> pickFile;                        // path (UTF-8) or null
  fn<void(const std::string& url)> openExternalUrl;             // default browser
  fn<void(const std::string& path)> showInFolder;               // file manager, file selected
  fn<std::string()> executablePath;                             // the running program
  fn<StartResult(const std::string& exe, const std::vector<std::string>& args, const std::string& dir)>
      startProcess;                                             // detached
  fn<std::string()> steamPath;                                  // Steam's folder, "" when unknown
  fn<bool(int slot, PadState&)> readPadState;                 // XInput state of a slot

  ChannelServices();

  // Calls f(name, member) for every entry above (tests wrap them all).
  template <class F>
  void forEach(F&& f);
};

// The process-wide services of the channels (start-up fills them).
ChannelServices& channelServices();

// Answers one invoke channel: the first table entry (synchronous ones aside)
// whose name matches and whose argument test passes runs; null when none does. Catches nothing: an exception
// of a handler or of a typed settings read leaves this function.
nlohmann::json dispatchChannel(const std::string& channel, const nlohmann::json& args);
// Answers a synchronous channel; nothing for any other name.
std::optional<nlohmann::json> dispatchSynchronous(const std::string& channel, const nlohmann::json& args);

// The channel names in table order, a prefix entry's family in its place
// (synchronous channels aside).
const std::vector<std::string>& channelNames();

// True for an absolute http:// or https:// address with a host and no blanks or
// control characters: the only addresses that "shell-open-external" opens.
bool isOpenableWebUrl(const std::string& url);

// The settings keys that a running stream needs no restart for.
bool streamNoRestartKey(const std::string& key);

// ---------------------------------------------------------------------------

template <class F>
void ChannelServices::forEach(F&& f) {
#define VX_SVC(m) f(#m, m)
  VX_SVC(quitShell);
  VX_SVC(startUpdateCheck); VX_SVC(pendingUpdateUrl); VX_SVC(downloadUpdate); VX_SVC(downloadedInstallerPath);
  VX_SVC(verifySignedBinary); VX_SVC(startInstaller);
  VX_SVC(pickFile); VX_SVC(openExternalUrl); VX_SVC(showInFolder); VX_SVC(executablePath); VX_SVC(startProcess);
  VX_SVC(steamPath); VX_SVC(readPadState);
#undef VX_SVC
}
