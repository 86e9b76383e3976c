// Performance overlay and sensors. Here these calls answer as on a PC without
// brokers, sensors or overlay: null readings, false, no-ops, and no overlay
// window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "host/channels.h"
#include "host/uiqueue.h"

namespace vxshell {

// The channels of the overlay and its editor.
std::span<const ChannelRecord> overlayChannels();

// Events to the overlay and the editor (both) or the editor alone; each
// returns the number of windows the event was posted to.
int sendToOsdWindows(const std::string& channel, const nlohmann::json& payload);
int sendToOsdEditor(const std::string& channel, const nlohmann::json& payload);

int runFpsBroker(const std::string& brokerToolDir);
int runSensorBroker(const std::string& brokerToolDir);
void checkBrokerTasksThread();
bool schtaskPresentCached(const std::string& taskName);

void applyOsdEnabled();
void pushOsdConfig();
void setOsdPreview(bool on);
void toggleOsd();
void toggleRtssOsd();
void setOsdEditMode(bool on);
extern std::atomic<bool> osdEditMode;
void osdTick();
void osdFpsTick();
void netStatsTick();
void createOsdWindow();
void initPdh();

// Handles of the overlay window and the overlay editor window; 0 while absent.
extern std::atomic<WindowHandle> osdWindow;
extern std::atomic<WindowHandle> osdEditorWindow;
void hideOsdWindow();  // the work of the hide timer: hide the overlay when it exists

struct OsdBounds {
  int w = 0, h = 0;
  std::string corner;
  bool horiz = false;
  bool known = false;
};
extern OsdBounds osdBounds;
void placeOsdWindow();
void showOsdWindow();
void startOsdSetup();
void setupNetStats();
extern std::atomic<bool> netStatsSetupStarted;
void setupAnalyze();
void setupInputBridge();
void loadNvml();
void initAdl();
// The GPUs that NVIDIA's and AMD's drivers report (empty without them), and
// whether the overlay reads an AMD adapter.
struct AdlAdapter {
  int index = 0;
  std::string name;
  bool dedicated = false;
};
std::vector<std::string> nvmlDeviceNames();
std::vector<AdlAdapter> adlAdapters();
bool amdAdapterSelected();
// The overlay page's GPU list ("nvml:<i>" and "adl:<index>" with their labels).
nlohmann::json gpuList(const std::vector<std::string>& nvmlNames, const std::vector<AdlAdapter>& adl);
// What the overlay's sensors and frame counter can read from, and the page's
// names for it (gpu, cpu, fps) under the settings.
struct SensorSources {
  bool nvml = false;         // NVIDIA's driver reports a GPU
  bool amd = false;          // an AMD adapter is selected
  nlohmann::json mahm;       // Afterburner's shared readings, null without it
  bool senseBroker = false;  // the sensor broker runs
  bool pawnIoReady = false;  // driver, CPU module and the sensor task are there
  bool rtss = false;         // RivaTuner's shared memory exists
  bool fpsTask = false;      // the frame counter's task is registered
};
nlohmann::json osdSourceNames(const SensorSources& found, const nlohmann::json& settings);
// The GPU name rules: "(R)", "(TM)", a leading "AMD " and a trailing
// " Graphics" removed, blanks and tabs trimmed.
std::string cleanGpuName(const std::string& name);
nlohmann::json readMahmCached();
bool senseBrokerAlive();
std::string pawnIoModuleForCpu();
bool isPawnIoInstalled();
bool rtssPresent();
void ensureOsdSharedMemory();
nlohmann::json readCpuSensors();
nlohmann::json readGpuSensors();
nlohmann::json readFpsBlock();
nlohmann::json readSenseBlock();
bool fpsSharedMemoryAlive();
bool readNetCounters(std::uint64_t& inBytes, std::uint64_t& outBytes, bool& active);
nlohmann::json readNetStats();
struct NetStatBaseline {
  std::uint64_t inBytes = 0, outBytes = 0;
};
extern NetStatBaseline netStatBaseline;

// The brokers' named 64-byte shared blocks.
constexpr const char* kFpsBlockName = "Local\\VarnixOSDFps";
constexpr const char* kSenseBlockName = "Local\\VarnixOSDSense";
enum class BrokerBlock { Fps, Sense };
bool createSharedBlock(BrokerBlock block);
void writeReaderHeartbeat(BrokerBlock block, std::uint32_t value);
void writeSharedSlot(BrokerBlock block, int slotIndex, std::uint32_t value);

// The process-traffic event trace.
class NetTrace {
 public:
  bool start();  // false: the system logger session cannot start
  void setTarget(std::uint32_t processId);
  std::uint64_t sentBytes() const { return 0; }
  std::uint64_t receivedBytes() const { return 0; }
};
extern std::string netStatGamePath;

}  // namespace vxshell
