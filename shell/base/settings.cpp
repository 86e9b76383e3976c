/*
 * Reads and writes the settings file and keeps the process-wide state behind the typed lookups. A
 * load parses the file anew and remembers a good result, which later loads return while the file
 * is unusable. The remembered copy and the set of reported keys have separate mutexes, and the
 * channel mark is per thread. Changes must load, edit and store under the writer lock, or one
 * writer would overwrite another's keys.
 */
#include "base/settings.h"

#include <chrono>
#include <set>

#include "base/fileutil.h"
#include "base/streamlog.h"

namespace vxshell {

namespace {

std::mutex settingsMutex;  // guards lastGoodSettings and the log tick
AppSettings lastGoodSettings;  // not an object until the first good read
bool settingsLogged = false;
std::chrono::steady_clock::time_point settingsLogTick;

std::mutex mistypedMutex;
std::set<std::string> mistypedReported;

thread_local bool channelFrame = false;

}  // namespace

std::string settingsPath() {
  const std::string dir = appDataDir();
  // Without a data folder the path stays relative, which writeFile refuses.
  if (dir.empty()) return "app-settings.json";
  return joinPath(dir, "app-settings.json");
}

AppSettings loadSettings() {
  const std::string text = readTextFile(settingsPath());
  // With exceptions off, bad or empty text gives a discarded value. That is not an object either,
  // so syntax errors and wrong root types share the fallback below.
  AppSettings parsed = AppSettings::parse(text, nullptr, false);
  std::lock_guard<std::mutex> lock(settingsMutex);
  if (parsed.is_object()) {
    lastGoodSettings = parsed;
    return parsed;
  }
  if (!lastGoodSettings.is_object()) return AppSettings::object();
  const auto now = std::chrono::steady_clock::now();
  // The flag lets the first failure through whatever the tick holds; after that, failures within
  // 60 s of the last line stay silent.
  if (!settingsLogged || now - settingsLogTick > std::chrono::milliseconds(60000)) {
    settingsLogged = true;
    settingsLogTick = now;
    appendStreamLog(std::string("loadSettings: Datei ") + (text.empty() ? "nicht lesbar/leer" : "DEFEKT") +
                    " -> letzter guter Stand (" + std::to_string(lastGoodSettings.size()) + " Schluessel)");
  }
  return lastGoodSettings;
}

std::string serializeSettings(const AppSettings& settings) {
  // The default error handler would throw on invalid UTF-8.
  return settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Recursive, so a thread that already holds it can enter updateSettings again without a deadlock.
std::recursive_mutex& settingsWriteMutex() {
  static std::recursive_mutex m;
  return m;
}

bool storeSettingsLocked(const AppSettings& settings) {
  return writeFile(settingsPath(), serializeSettings(settings));
}

// Saving the old value instead of clearing to false on exit lets frames nest.
ChannelFrameScope::ChannelFrameScope() : previous_(channelFrame) { channelFrame = true; }
ChannelFrameScope::~ChannelFrameScope() { channelFrame = previous_; }
bool inChannelFrame() { return channelFrame; }

void reportMistypedSetting(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mistypedMutex);
    // insert reports false for a known key. The lock ends before the log write, so file access
    // does not hold up other lookups.
    if (!mistypedReported.insert(key).second) return;
  }
  appendStreamLog("settings: Schluessel " + key + " hat falschen Typ -> Standardwert");
}

void resetSettingsStateForTests() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    lastGoodSettings = AppSettings();
    settingsLogged = false;
  }
  std::lock_guard<std::mutex> lock(mistypedMutex);
  mistypedReported.clear();
}

}  // namespace vxshell
