/*
 * Builds one line on whether the data folder can be written and read back and whether the settings
 * and games files parse, then adds it to the stream log. startProbe swallows every exception, so a
 * failing check never reaches its caller.
 */
#include "desktop/startprobe.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/streamlog.h"

namespace vxshell {

std::string runStartProbe() {
  const std::uint64_t start = tickMs();
  const std::string dir = appDataDir();
  const std::string path = joinPath(dir, "startprobe.tmp");
  const bool written = writeFile(path, "probe");
  // Read only after a successful write, so a file left from an earlier run cannot pass.
  const bool readBack = written && readTextFile(path) == "probe";
  removeFile(path);
  removeFile(path + ".neu");

  std::string settingsField = "DEFEKT/FEHLT";
  // With exceptions off, broken or missing text gives a discarded value, which is no object, and
  // the field keeps its failure text.
  const nlohmann::json settings = nlohmann::json::parse(readTextFile(settingsPath()), nullptr, false);
  if (settings.is_object()) settingsField = "ok(" + std::to_string(settings.size()) + " Schluessel)";

  std::string gamesField;
  const std::string gamesText = readTextFile(joinPath(dir, "games.json"));
  const nlohmann::json games = nlohmann::json::parse(gamesText, nullptr, false);
  // Empty text counts as missing; anything else that is not an array, such as "{}", counts as
  // broken.
  if (games.is_array()) gamesField = "ok(" + std::to_string(games.size()) + " Spiele)";
  else gamesField = gamesText.empty() ? "FEHLT" : "DEFEKT";

  const std::uint64_t ms = tickMs() - start;
  return "startprobe: dir=" + dir + " schreiben=" + (written ? "ok" : "FEHLER") +
         " ruecklesen=" + (readBack ? "ok" : "FEHLER") + " dauer=" + std::to_string(ms) + "ms" +
         " settings=" + settingsField + " games=" + gamesField;
}

void startProbe() {
  try {
    appendStreamLog(runStartProbe());
  } catch (...) {
  }
}

}  // namespace vxshell
