// Game launch, the launch watcher with its play sessions, and the external-game
// detection: the shared records of running games and the ticks that follow
// them. The records are guarded by shellStateMutex (base/shellstate.h); the
// ticks run on the UI thread, the launch on a worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "games/launch/processes.h"
#include "host/channels.h"

namespace vxshell {

// One launch of the shell, from the start until its game has ended.
struct LaunchEntry {
  std::uint64_t id = 0;        // this process's number of the launch
  std::string path;            // the game path as the page sent it
  std::string folder;          // path up to its last separator (the whole path without one)
  std::string exeName;         // exeNameFor(path)
  std::string steamAppId;      // empty when none, and for an Xbox game
  bool isLnk = false;          // a shortcut: followed by its executable's name only
  bool useHdr = false;
  bool hdrWasOff = false;      // HDR could be switched and was off when the launch began
  bool hdrSwitched = false;    // HDR is on now because this launch switched it
  bool started = false;        // seen running
  bool idleReported = false;   // 30 s passed without a sighting
  bool ended = false;
  int missCount = 0;           // ticks in a row without the game after it had started
  std::uint64_t launchTick = 0;
  std::uint64_t startTick = 0;  // first sighting, 0 before
  std::unique_ptr<ExitWait> exitWait;  // the wait on the game's process, when there is one
  bool foregroundHandedOver = false;   // the foreground question of this launch is settled
  std::uint64_t graceUntil = 0;        // until then the watcher ticks every second
  std::uint32_t pid() const { return exitWait ? exitWait->pid() : 0; }
};

// One game of the library that was started outside the shell.
struct ExternalGame {
  std::string path;  // the library's "path", as stored there
  std::string name;  // the library's "name"
  std::uint64_t startTick = 0;
  int missCount = 0;
  bool hdrSwitched = false;  // this detection switched HDR on
  std::unique_ptr<ExitWait> exitWait;
};

// Guarded by shellStateMutex.
extern std::vector<LaunchEntry> launchedGames;        // in launch order
extern std::vector<std::string> launchedExeNames;     // lower-cased, one per launch that has not ended
extern std::map<std::string, ExternalGame> externalGames;  // by lower-cased exe name
// A shortcut's path to the lower-cased name of the program it starts; empty for
// a target that the detection does not follow. Kept for the life of the process.
extern std::map<std::string, std::string> shortcutTargetCache;

// "launch-game": args[0] the game path, args[1] optional options {"useHdr",
// "admin", "args"}. {"success": true}, {"success": false, "error": text}, or
// null for an option of the wrong type.
nlohmann::json launchGame(const nlohmann::json& args);
// The argument tokens of an "args" text: double-quoted runs (quotes dropped) or
// runs of non-blanks.
std::vector<std::string> splitLaunchArgs(const std::string& text);
// "steam://rungameid/<id>", or with arguments "steam://run/<id>//<the
// percent-encoded arguments joined with blanks>".
std::string steamLaunchUrl(const std::string& appId, const std::vector<std::string>& tokens);
// The app user model id of an Xbox app game installed under an XboxGames
// folder; "" when none (always on Linux).
std::string xboxAppUserModelId(const std::string& exePath);

// The launch watcher's tick (timer 100 and the exit refresh).
void pollLaunchedGames();
// The external-game detection's tick (timer 101 and the exit refresh).
void watchExternalGames();
// Pushes "game-running" when the running state changed since the last push
// (the first call always pushes). UI thread.
void pushGameRunning();
// A launched game has been seen and has not ended, or an external game runs.
bool isGameRunning();
// The exit waits' callback: posts the game refresh to the main window.
void onGameProcessExit();
// Pushes "external-running" with the paths of externalGames in map order.
// shellStateMutex held.
void pushExternalRunning();

// The watchers' clock in milliseconds (the shell's monotonic clock unless a
// test sets its own; nullptr restores it).
std::uint64_t gameClockMs();
void setGameClock(std::uint64_t (*clock)());

// The channels of launching and following games and of the HDR switch.
std::span<const ChannelRecord> launchChannels();

// Operating-system half of the launch (launch_linux.cpp / launch_win.cpp).
namespace launch_os {
enum class Kind { Xbox, Steam, Shortcut, Elevated, Direct };
struct Start {
  Kind kind = Kind::Direct;
  std::string target;             // the program, shortcut, URL or app id
  std::vector<std::string> args;  // each reaches the program as one argument
  std::string folder;             // the working folder; empty for none
};
// Starts it; the result is not looked at (a game that never shows up is the
// watcher's business), a failure goes to the stream log.
void start(const Start& s);
// Lets the game take the foreground from the shell.
void allowForegroundTakeover();
enum class Handover { Settled, NoWindowYet, HandedOver };
// Settled when the shell's window is not in the foreground (the player moved on
// or the game took it); else hands it to the game's first visible, unowned
// top-level window of at least 320 x 240 pixels, or finds none yet.
Handover handForegroundTo(std::uint32_t pid);
std::string xboxAppUserModelId(const std::string& path);
}  // namespace launch_os

}  // namespace vxshell
