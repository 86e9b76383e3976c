/*
 * Gives the overlay and sensor calls fixed answers, such as null or empty readings and false, or
 * lets them do nothing. Real work is left in cleanGpuName(), which shortens GPU names, and in the
 * two senders, which post an event to the windows named by osdWindow and osdEditorWindow. Both
 * handles start at 0 and nothing in this code sets them, since createOsdWindow() makes no window.
 */
#include "overlay/overlay.h"

#include <regex>

#include "analysis/analysis.h"
#include "host/events.h"
#include "host/appstate.h"

namespace vxshell {

using nlohmann::json;

int runFpsBroker(const std::string&) { return 1; }     // cannot set itself up
int runSensorBroker(const std::string&) { return 1; }  // no shared block
void checkBrokerTasksThread() {}
bool schtaskPresentCached(const std::string&) { return false; }

void applyOsdEnabled() {}
void pushOsdConfig() {}
void setOsdPreview(bool) {}
void toggleOsd() {}
void toggleRtssOsd() {}
void setOsdEditMode(bool) {}
std::atomic<bool> osdEditMode{false};
void osdTick() {}
void osdFpsTick() {}
void netStatsTick() {}
void createOsdWindow() {}
void initPdh() {}

std::atomic<WindowHandle> osdWindow{0};
std::atomic<WindowHandle> osdEditorWindow{0};
void hideOsdWindow() {}

OsdBounds osdBounds;
void placeOsdWindow() {}
void showOsdWindow() {}
void startOsdSetup() {}
// Only clears the flag, so that a setup marked as started does not stay marked.
void setupNetStats() { netStatsSetupStarted = false; }
std::atomic<bool> netStatsSetupStarted{false};
void setupAnalyze() { analysisStarting = false; }
void setupInputBridge() {}
void loadNvml() {}
void initAdl() {}
std::vector<std::string> nvmlDeviceNames() { return {}; }
std::vector<AdlAdapter> adlAdapters() { return {}; }
bool amdAdapterSelected() { return false; }

// The marks go first, because "AMD(R) Radeon" would otherwise not match the "AMD " rule. "AMD
// Radeon(TM) Graphics" becomes "Radeon", while "Intel(R) UHD Graphics 770" keeps "Graphics", which
// is not at its end.
std::string cleanGpuName(const std::string& name) {
  static const std::regex marks("\\((R|TM)\\)");
  static const std::regex amd("^AMD\\s+");
  static const std::regex graphics("\\s+Graphics$");
  std::string s = std::regex_replace(name, marks, "");
  s = std::regex_replace(s, amd, "");
  s = std::regex_replace(s, graphics, "");
  const auto b = s.find_first_not_of(" \t");
  // A name with nothing but blanks left gives an empty string; substr() would throw with this
  // position.
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

json readMahmCached() { return nullptr; }
bool senseBrokerAlive() { return false; }
std::string pawnIoModuleForCpu() { return {}; }
bool isPawnIoInstalled() { return false; }
bool rtssPresent() { return false; }
void ensureOsdSharedMemory() {}
json readCpuSensors() { return json::object(); }
json readGpuSensors() { return json::object(); }
json readFpsBlock() { return nullptr; }
json readSenseBlock() { return nullptr; }
bool fpsSharedMemoryAlive() { return false; }
bool readNetCounters(std::uint64_t& inBytes, std::uint64_t& outBytes, bool& active) {
  // The outputs are set even though the call fails, so a caller never reads stale numbers.
  inBytes = outBytes = 0;
  active = false;
  return false;
}
json readNetStats() { return {{"an", false}, {"inBytes", 0}, {"outBytes", 0}, {"gamePath", ""}}; }
NetStatBaseline netStatBaseline;
std::string netStatGamePath;

bool createSharedBlock(BrokerBlock) { return false; }
void writeReaderHeartbeat(BrokerBlock, std::uint32_t) {}
void writeSharedSlot(BrokerBlock, int, std::uint32_t) {}
bool NetTrace::start() { return false; }
void NetTrace::setTarget(std::uint32_t) {}

// Adds up the results of both posts.
int sendToOsdWindows(const std::string& channel, const json& payload) {
  int n = sendEventToWindow(osdWindow.load(), WM_SHELL_WINMSG, channel, payload);
  n += sendEventToWindow(osdEditorWindow.load(), WM_SHELL_WINMSG, channel, payload);
  return n;
}

int sendToOsdEditor(const std::string& channel, const json& payload) {
  return sendEventToWindow(osdEditorWindow.load(), WM_SHELL_WINMSG, channel, payload);
}

}  // namespace vxshell
