/*
 * Reads and writes the library file and keeps an older state at hand when its text is broken or
 * shrinks sharply. Reading remembers the last list that parsed and falls back to it. Saving first
 * reads the old library through the same function, so the copy it sets aside can also come from
 * that memory. A mutex guards the remembered list.
 */
#include "games/games.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/fileutil.h"
#include "base/streamlog.h"

namespace vxshell {

using nlohmann::json;






json readLibraryGames() {
  static std::mutex libraryMutex;
  static json lastGoodLibrary;
  const std::string dir = appDataDir();
  const std::string text = readTextFile(joinPath(dir, "games.json"));
  // With exceptions off, broken or empty text gives a discarded value, for which is_array is
  // false.
  json parsed = json::parse(text, nullptr, false);
  // A broken library file of an earlier run: its rescue copy is the last good
  // library (a missing file is a new library, not a broken one).
  json rescue;
  if (!parsed.is_array() && !text.empty()) {
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(libraryMutex);
      known = lastGoodLibrary.is_array();
    }
    if (!known) rescue = json::parse(readTextFile(joinPath(dir, "games.json.vorher")), nullptr, false);
  }
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (parsed.is_array()) {
    lastGoodLibrary = parsed;
    return parsed;
  }
  // Tested again under the lock: another thread may have stored a good library while the rescue
  // file was being read.
  if (!lastGoodLibrary.is_array() && rescue.is_array()) lastGoodLibrary = std::move(rescue);
  if (lastGoodLibrary.is_array()) {
    appendStreamLog("readLibraryGames: games.json nicht lesbar -> letzter guter Stand (" +
                    std::to_string(lastGoodLibrary.size()) + " Spiele)");
    return lastGoodLibrary;
  }
  return json::array();
}

void saveLibraryText(const std::string& text) {
  const json parsed = json::parse(text, nullptr, false);
  const json old = readLibraryGames();
  const std::string dir = appDataDir();
  if (old.is_array()) {
    const std::size_t oldCount = old.size();
    bool keep = false;
    std::string line;
    if (parsed.is_array()) {
      // Of 10 games, 4 left means 8 < 10 and a copy is kept; with 5 left, 10 < 10 is false and
      // none is.
      if (oldCount >= 3 && parsed.size() * 2 < oldCount) {
        keep = true;
        line = "save-games: Bibliothek schrumpft " + std::to_string(oldCount) + " -> " +
               std::to_string(parsed.size()) + " - alter Stand in games.json.vorher gesichert";
      }
    } else if (oldCount > 0) {
      // A text that is no library would replace the whole library: keep a copy.
      keep = true;
      line = "save-games: neuer Stand ist keine gueltige Liste - alter Stand (" + std::to_string(oldCount) +
             " Spiele) in games.json.vorher gesichert";
    }
    if (keep) {
      // Invalid UTF-8 is replaced here, where the default handler would throw before the copy is
      // written.
      writeFile(joinPath(dir, "games.json.vorher"), old.dump(-1, ' ', false, json::error_handler_t::replace));
      appendStreamLog(line);
    }
  }
  writeFile(joinPath(dir, "games.json"), text);
}


}  // namespace vxshell
