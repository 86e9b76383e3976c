// The settings store: one flat JSON object in <data folder>/app-settings.json.
#pragma once

#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

namespace vxshell {

using AppSettings = nlohmann::json;

// <data folder> + separator + "app-settings.json".
std::string settingsPath();

// A fresh copy of the stored settings on every call; always an object. A broken,
// empty or unreadable file yields the last good copy (logged at most once a
// minute), or {} when nothing was read successfully yet.
AppSettings loadSettings();

// The stored text of a settings object: indent 2, keys sorted, UTF-8 unescaped,
// no trailing line break, invalid UTF-8 replaced.
std::string serializeSettings(const AppSettings& settings);

// Process-wide writer lock: every read-modify-write of the settings file holds it.
std::recursive_mutex& settingsWriteMutex();

// Writer protocol: under the writer lock, load, let `change` edit the copy, and
// store the whole object with writeFile. Returns writeFile's result.
template <class F>
bool updateSettings(F&& change);
bool storeSettingsLocked(const AppSettings& settings);  // caller holds settingsWriteMutex()

template <class F>
bool updateSettings(F&& change) {
  std::lock_guard<std::recursive_mutex> lock(settingsWriteMutex());
  AppSettings s = loadSettings();
  change(s);
  return storeSettingsLocked(s);
}

// Marks the current thread as running an invoke channel. Inside a channel frame a
// mistyped stored setting makes settingValue throw (the channel answers null);
// outside one it logs once per key and yields the reader's default.
class ChannelFrameScope {
 public:
  ChannelFrameScope();
  ~ChannelFrameScope();
  ChannelFrameScope(const ChannelFrameScope&) = delete;
  ChannelFrameScope& operator=(const ChannelFrameScope&) = delete;
 private:
  bool previous_;
};
bool inChannelFrame();

// Logs "settings: Schluessel <key> hat falschen Typ -> Standardwert" once per key.
void reportMistypedSetting(const std::string& key);

// Typed lookup with the reader's default. A missing key gives the
// default; a value of another JSON type (null included) throws inside a channel frame and falls
// back to the default outside one. Numbers convert between integer and floating.
template <class T>
T settingValue(const AppSettings& s, const std::string& key, const T& def) {
  if (!s.is_object()) return def;
  auto it = s.find(key);
  if (it == s.end()) return def;
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception&) {
    if (inChannelFrame()) throw;
    reportMistypedSetting(key);
    return def;
  }
}
// String literal defaults read as std::string.
inline std::string settingValue(const AppSettings& s, const std::string& key, const char* def) {
  return settingValue<std::string>(s, key, std::string(def));
}

// Test hook: forget the last good copy and the log tick.
void resetSettingsStateForTests();

}  // namespace vxshell
