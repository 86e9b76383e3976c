#include "streaming/streamchildren.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "host/appstate.h"
#include "net/socket.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/relaycontrol.h"
#include "streaming/streaming.h"

namespace vxshell {

ChildProcess relayProcess;
ChildProcess captureProcess;
std::atomic<int> quickExitCount{0};

namespace {

std::string relayConfigPath;  // under shellStateMutex: what the relay watchdog restarts with
std::atomic<int> relayQuickExitCount{0};

constexpr uint64_t kQuickCaptureExitMs = 4000;
constexpr uint64_t kQuickRelayExitMs = 10000;
constexpr std::size_t kReadChunk = 2048;
// A child that writes without line feeds is logged in pieces of this size
// instead of filling the shell's memory.
constexpr std::size_t kMaxLine = 16384;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool broadcastRunning() { return !streamStopping.load() && broadcastActive(); }

// Waits `ms` in short steps; false as soon as the broadcast is not running, so
// that a stop during the wait is not undone by a quick new start.
bool sleepWhileRunning(int ms, uint64_t epoch) {
  const auto running = [epoch] { return broadcastRunning() && broadcastEpoch.load() == epoch; };
  for (int waited = 0; waited < ms; waited += 20) {
    if (!running()) return false;
    sleepMs(ms - waited < 20 ? ms - waited : 20);
  }
  return running();
}

// True while nobody has started a new child in the record since its watchdog
// cleared it: a restart after the wait must not run beside a newer start.
bool recordVacant(const ChildProcess& record) {
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return !record.handle.valid();
}

bool portAnswers(int port) {
  const vxnet::Socket s = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(static_cast<uint16_t>(port)), 200);
  if (s == vxnet::kInvalidSocket) return false;
  vxnet::closeSocket(s);
  return true;
}

template <class F>
void startThread(const char* name, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (...) {
    appendStreamLog(std::string("ui: Thread konnte nicht starten: ") + name);
  }
}

void handleChildLine(const std::string& line, const std::string& prefix) {
  appendStreamLog(prefix + line);
  if (prefix != "nat: " || line.size() < 6 || line.compare(0, 6, "codec=") != 0) return;
  const bool capable = line.find("av1") != std::string::npos;
  if (!setAv1Capable(capable)) return;
  pushCodec();
  updateSettings([capable](AppSettings& s) { s["capAv1"] = capable; });
}

// A line without its trailing blanks and carriage returns.
void trimEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
}

}  // namespace

std::string appBinDir() { return joinPath(appDir, "bin"); }
std::string relayProgramPath() { return joinPath(appBinDir(), std::string("varnix-media-relay") + VARNIX_EXE_SUFFIX); }
std::string mediamtxProgramPath() { return joinPath(appBinDir(), std::string("mediamtx") + VARNIX_EXE_SUFFIX); }
std::string captureProgramPath() {
  return joinPath(appBinDir(), std::string("varnix-capture-native") + VARNIX_EXE_SUFFIX);
}

bool spawnLoggedProcess(ChildProcess& record, const std::string& commandLine, const std::string& prefix) {
  auto child = startChildProcess(commandLine);
  if (!child) return false;
  record.handle = child->process;
  record.pid = child->process.pid();
  record.stopRequested = false;
  try {
    std::thread(readChildOutput, std::move(child->output), prefix).detach();
  } catch (...) {
    appendStreamLog(prefix + "Ausgabe nicht lesbar (kein Thread)");
  }
  return true;
}

void readChildOutput(ChildPipe pipe, std::string prefix) {
  std::string pending;
  char buf[kReadChunk];
  while (const std::size_t n = pipe.read(buf, sizeof buf)) {
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string line = pending.substr(start, lf - start);
      trimEnd(line);
      if (!line.empty()) handleChildLine(line, prefix);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      std::string line = std::move(pending);
      pending.clear();
      trimEnd(line);
      if (!line.empty()) handleChildLine(line, prefix);
    }
  }
  // A last piece without a line feed is dropped.
}

void terminateChild(ChildProcess& record) {
  record.stopRequested = true;
  if (record.handle.valid()) record.handle.terminate(0);
  record.handle.reset();
  record.pid = 0;
}

bool relayExecutable() {
  if (settingValue<bool>(loadSettings(), "useLegacyRelay", false)) return false;
  return fileExists(relayProgramPath());
}

int relayRestartDelayMs(int quickExits) {
  // 800 ms for the first three quick ends in a row, then doubling up to 30 s.
  if (quickExits <= 3) return 800;
  const int shift = quickExits - 3 > 6 ? 6 : quickExits - 3;
  const int delay = 800 << shift;
  return delay > 30000 ? 30000 : delay;
}

int captureRestartDelayMs(int quickExits) { return quickExits > 3 ? 4000 : 500; }

namespace {


bool startRelayProcess(const std::string& configPath) {
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    relayConfigPath = configPath;
  }
  bool useRelay = relayExecutable();
  std::string program = useRelay ? relayProgramPath() : mediamtxProgramPath();
  if (!fileExists(program)) {
    program = mediamtxProgramPath();
    useRelay = false;
  }
  const int port = useRelay ? kRelayReadyPort : kMediamtxReadyPort;
  {
    // A relay of ours that a racing start left running is ended first; the
    // port check below gives it time to free its ports.
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (relayProcess.handle.valid()) terminateChild(relayProcess);
  }

  // A program that answers on the port before ours runs is somebody else's
  // (a relay of ours that was just ended frees it within moments).
  bool held = portAnswers(port);
  for (int i = 0; held && i < 5; ++i) {
    sleepMs(100);
    held = portAnswers(port);
  }
  if (held) {
    appendStreamLog("mtx: Port " + std::to_string(port) + " von einem anderen Programm belegt -> Relay nicht gestartet");
    return false;
  }

  const std::string commandLine = useRelay ? "\"" + program + "\" --codec " + effectiveCodec()
                                           : "\"" + program + "\" \"" + configPath + "\"";
  ChildProcess fresh;
  if (!spawnLoggedProcess(fresh, commandLine, "mtx: ")) return false;
  const uint64_t startTick = tickMs();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    relayProcess = fresh;
  }
  startThread("watchRelay", [process = fresh.handle, startTick, epoch = broadcastEpoch.load()] {
    watchRelay(process, startTick, epoch);
  });

  for (int attempt = 0; attempt < 14; ++attempt) {
    if (portAnswers(port)) {
      if (!fresh.handle.running()) {
        // Ours is gone and still something answers: not our relay.
        appendStreamLog("mtx: Port " + std::to_string(port) + " von einem anderen Programm belegt");
        return false;
      }
      if (useRelay) {
        pushIceConfig(storedStreamHosts(loadSettings()));
        pushCodec();
      }
      return true;
    }
    if (!fresh.handle.running()) return false;
    sleepMs(60);
  }
  return fresh.handle.running();
}

}  // namespace

bool startRelay(const std::string& configPath) {
  // A broadcast's own start: its relay has not failed yet.
  relayQuickExitCount = 0;
  return startRelayProcess(configPath);
}

void watchRelay(ChildRef process, uint64_t startTick, uint64_t epoch) {
  process.wait();
  const uint32_t pid = process.pid();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (relayProcess.stopRequested || relayProcess.pid != pid) return;
  }
  if (!broadcastRunning()) return;
  std::string configPath;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (relayProcess.pid == pid) relayProcess = ChildProcess{};
    configPath = relayConfigPath;
  }
  const bool quick = tickMs() - startTick < kQuickRelayExitMs;
  const int quickExits = quick ? relayQuickExitCount.fetch_add(1) + 1 : (relayQuickExitCount = 0);
  const int delay = relayRestartDelayMs(quickExits);
  if (delay == 800) {
    appendStreamLog("mtx: unerwartet beendet -> Neustart in 800ms");
  } else {
    appendStreamLog("mtx: unerwartet beendet (" + std::to_string(quickExits) +
                    "-mal in Folge kurz nach dem Start) -> Neustart in " + std::to_string(delay) + "ms");
  }
  if (sleepWhileRunning(delay, epoch) && recordVacant(relayProcess)) startRelayProcess(configPath);
}

void startCapture(const StreamParams& params) {
  const std::string commandLine =
      captureCommandLine(captureProgramPath(), params, streamCodecSetting(loadSettings()));
  writeHdrFile();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    codecDemand = CodecDemand{};
    captureSourceKey = captureSourceKeyOf(params);
    lastLiveKbit = params.kbit;
  }
  writeCodecFile(true, false);
  writeBitrateFile(params.kbit);
  writeSourceFile(params);
  ChildProcess fresh;
  if (!spawnLoggedProcess(fresh, commandLine, "nat: ")) {
    appendStreamLog("nat: Start fehlgeschlagen");
    return;
  }
  const uint64_t startTick = tickMs();
  {
    // Never two capture programs: one that a racing start left in the record
    // (a watchdog's restart meeting a new broadcast) is ended.
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (captureProcess.handle.valid()) terminateChild(captureProcess);
    captureProcess = fresh;
  }
  startThread("watchEncoder", [process = fresh.handle, startTick, epoch = broadcastEpoch.load()] {
    watchEncoder(process, startTick, epoch);
  });
}

void watchEncoder(ChildRef process, uint64_t startTick, uint64_t epoch) {
  const uint32_t code = process.wait().value_or(0);
  const uint32_t pid = process.pid();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (captureProcess.stopRequested || captureProcess.pid != pid) return;
  }
  if (!broadcastRunning()) return;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    if (captureProcess.pid == pid) captureProcess = ChildProcess{};
  }
  const bool quick = tickMs() - startTick < kQuickCaptureExitMs;
  const int quickExits = quick ? quickExitCount.fetch_add(1) + 1 : (quickExitCount = 0);
  const int delay = captureRestartDelayMs(quickExits);
  appendStreamLog("nat beendet (" + std::to_string(code) + ") -> Neustart in " + std::to_string(delay) + "ms");
  if (sleepWhileRunning(delay, epoch) && recordVacant(captureProcess)) startCapture(buildStreamParams(broadcastEncoder()));
}

}  // namespace vxshell
