/*
 * Answers the analysis calls with fixed results: queries say no, commands do nothing and the run
 * functions return 1. The two send functions do real work, passing events on to whatever window
 * handle is stored at that moment. Those handles start at 0 and the code here only reads them.
 */
#include "analysis/analysis.h"

#include "base/fileutil.h"
#include "host/events.h"
#include "host/appstate.h"

namespace vxshell {

int runAnalyzeDump() { return 1; }    // the kernel trace cannot start
int runAnalyzeBroker() { return 1; }  // failure

bool analysisMeasuring() { return false; }
bool analysisStopping() { return false; }
bool analyzeTaskRegistered() { return false; }
std::atomic<bool> analysisPreview{false};
std::atomic<bool> analysisStarting{false};
void startAnalysis() {}
// A tick has nothing to measure, so it just ends its timer.
void analysisTick() { killTimer(119); }
void requestAnalysisStop() {}
void pushAnalyzeStatus() {}
void ensureAnalyzeTaskChecked() {}
std::atomic<int> analyzeSenseLevel{1};
void applyAnalyzeOsdStyle() {}
AnalysisOsdBounds analysisOsdBounds;
void placeAnalyzeOsd() {}
void applyAnalyzeOsdClickThrough() {}
void showAnalyzeOsd(bool) {}
void setAnalyzeOsdPreview(bool) {}

std::atomic<WindowHandle> analysisOsdWindow{0};
std::atomic<WindowHandle> workbenchWindow{0};
void closeWorkbench() {}
void minimizeWorkbench() {}
void toggleMaximizeWorkbench() {}
void openWorkbench(const std::string&) {}
std::string analyzeDir() { return joinPath(appDataDir(), "analyze"); }

bool runAnalyzeSelfCheck(std::string& text) {
  // Replaces whatever the caller had in text; false marks the check as failed.
  text = "Analyse nicht verfuegbar.";
  return false;
}

void AnalysisEngine::onFrame(unsigned, double) {}
AnalysisEngine::LiveStats AnalysisEngine::liveStats() const { return {}; }
// Takes ownership of the engine; a null pointer is fine for delete.
void destroyAnalysisEngine(AnalysisEngine* engine) { delete engine; }

int sendToAnalysisOsd(const std::string& channel, const nlohmann::json& payload) {
  return sendEventToWindow(analysisOsdWindow.load(), WM_SHELL_WINMSG, channel, payload);
}

int sendToWorkbench(const std::string& channel, const nlohmann::json& payload) {
  return sendEventToWindow(workbenchWindow.load(), WM_SHELL_WINMSG, channel, payload);
}

}  // namespace vxshell
