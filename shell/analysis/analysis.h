// Stutter analysis. Here these calls answer as on a PC where the analysis
// broker cannot run: no measurement, no windows, no reports.
#pragma once

#include <atomic>
#include <string>
#include <nlohmann/json.hpp>

#include "host/channels.h"
#include "host/uiqueue.h"

namespace vxshell {

// The channels of the analysis page, its overlay and the workbench.
std::span<const ChannelRecord> analysisChannels();

// Events to the analysis overlay and the workbench; each returns the number of
// windows the event was posted to.
int sendToAnalysisOsd(const std::string& channel, const nlohmann::json& payload);
int sendToWorkbench(const std::string& channel, const nlohmann::json& payload);

int runAnalyzeDump();
int runAnalyzeBroker();

bool analysisMeasuring();
bool analysisStopping();
bool analyzeTaskRegistered();
extern std::atomic<bool> analysisPreview;
extern std::atomic<bool> analysisStarting;
void startAnalysis();
void analysisTick();
void requestAnalysisStop();
void pushAnalyzeStatus();
void ensureAnalyzeTaskChecked();
extern std::atomic<int> analyzeSenseLevel;
void applyAnalyzeOsdStyle();
struct AnalysisOsdBounds {
  int w = 0, h = 0;
  bool known = false;
};
extern AnalysisOsdBounds analysisOsdBounds;
void placeAnalyzeOsd();
void applyAnalyzeOsdClickThrough();
void showAnalyzeOsd(bool show);
void setAnalyzeOsdPreview(bool on);

// Handles of the analysis overlay and the workbench; 0 while absent.
extern std::atomic<WindowHandle> analysisOsdWindow;
extern std::atomic<WindowHandle> workbenchWindow;
// Closes the workbench's web view and destroys its window when it exists.
void closeWorkbench();
// Minimises the workbench, or maximises and restores it, when it exists.
void minimizeWorkbench();
void toggleMaximizeWorkbench();
void openWorkbench(const std::string& file);
std::string analyzeDir();
// "report-....json" names only (no separators), else "".
std::string reportFileArg(const nlohmann::json& args);
bool runAnalyzeSelfCheck(std::string& text);

class AnalysisEngine {
 public:
  void onFrame(unsigned processId, double timeSeconds);
  struct LiveStats {
    double medianFrameMs = 0;
    double fps = 0;
  };
  LiveStats liveStats() const;
};
void destroyAnalysisEngine(AnalysisEngine* engine);

}  // namespace vxshell
