#include "analysis/analysis.h"

#include "core/fileutil.h"

int runAnalyzeDump() { return 1; }    // the kernel trace cannot start
int runAnalyzeBroker() { return 1; }  // failure

bool analysisMeasuring() { return false; }
bool analysisStopping() { return false; }
bool analyzeTaskRegistered() { return false; }
std::atomic<bool> analysisPreview{false};
std::atomic<bool> analysisStarting{false};
void startAnalysis() {}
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
void openWorkbench(const std::string&) {}
std::string analyzeDir() { return joinPath(appDataDir(), "analyze"); }

std::string reportFileArg(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) return {};
  const std::string s = args[0].get<std::string>();
  if (s.find('\\') != std::string::npos || s.find('/') != std::string::npos) return {};
  if (s.size() < 12 || s.rfind("report-", 0) != 0 || s.compare(s.size() - 5, 5, ".json") != 0) return {};
  return s;
}

bool runAnalyzeSelfCheck(std::string& text) {
  text = "Analyse nicht verfuegbar.";
  return false;
}

void AnalysisEngine::onFrame(unsigned, double) {}
AnalysisEngine::LiveStats AnalysisEngine::liveStats() const { return {}; }
void destroyAnalysisEngine(AnalysisEngine* engine) { delete engine; }
