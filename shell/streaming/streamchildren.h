// The broadcast's two child programs: the relay (or MediaMTX in its place)
// and the capture program. Each runs hidden with its output in the stream
// log, is watched, and is started again when it ends while the broadcast
// runs. No child outlives the shell (base/childprocess.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/process/childprocess.h"
#include "streaming/encoder/encoder.h"

namespace vxshell {

// One watched child. The record owns its reference; whoever clears the record
// lets the reference go (watchdogs hold references of their own).
struct ChildProcess {
  ChildRef handle;  // the running child; invalid when none
  uint32_t pid = 0;
  bool stopRequested = false;  // set by whoever ends the child by request, before it terminates it
};
// Both under shellStateMutex.
extern ChildProcess relayProcess;
extern ChildProcess captureProcess;

// Capture exits in a row that came less than 4000 ms after their start.
extern std::atomic<int> quickExitCount;

inline constexpr int kRelayReadyPort = 9997;     // the relay's control API
inline constexpr int kMediamtxReadyPort = 8554;  // MediaMTX's RTSP port

// The tool folder: appDir + separator + "bin".
std::string appBinDir();
// The programs in it (with the platform's executable suffix).
std::string relayProgramPath();
std::string mediamtxProgramPath();
std::string captureProgramPath();

// Starts a hidden child with its output read into the stream log line by line
// with `prefix`, and fills the record. False when it could not be started.
bool spawnLoggedProcess(ChildProcess& record, const std::string& commandLine, const std::string& prefix);

// The output reader of one child (a thread body): logs every line that is not
// empty after its trailing blanks and carriage returns are removed. For the
// capture program ("nat: "), a line that begins with "codec=" sets whether it
// can encode AV1 ("av1" anywhere in it); a change is pushed to the relay and
// stored as "capAv1".
void readChildOutput(ChildPipe pipe, std::string prefix);

// The record's child ended by request: the stop flag, termination with exit
// code 0, the record cleared. The caller holds shellStateMutex.
void terminateChild(ChildProcess& record);

// True unless "useLegacyRelay" is on or the relay program is missing.
bool relayExecutable();

// Starts the relay (or MediaMTX with the configuration file) and its
// watchdog and waits until it accepts connections, then hands the relay the
// stored hosts, the TURN server and the codec mode. False when it could not
// be started, ended during the wait, or when another program already answers
// on its port (so that the broadcast never talks to somebody else's server).
bool startRelay(const std::string& configPath);
// Relay watchdog (thread body): restarts a relay that ended while the
// broadcast of `epoch` runs, after 800 ms, and slower while it keeps ending right after
// its start.
void watchRelay(ChildRef process, uint64_t startTick, uint64_t epoch);

// Writes the four control files and starts the capture program and its
// watchdog. A failed start is logged ("nat: Start fehlgeschlagen").
void startCapture(const StreamParams& params);
// Capture watchdog (thread body): restarts within the broadcast of `epoch`
// after 500 ms, or 4000 ms once the
// program ended quickly more than three times in a row.
void watchEncoder(ChildRef process, uint64_t startTick, uint64_t epoch);

// The restart delays of the watchdogs, from the count of quick exits in a row.
int captureRestartDelayMs(int quickExits);
int relayRestartDelayMs(int quickExits);

}  // namespace vxshell
