/*
 * Holds the start-up decisions that need no direct system calls: reading the command line, finding
 * the UI folder and filling the data folder. The command line is read in one pass into
 * StartOptions, whose appDirArg is the first candidate of the folder search. File access goes
 * through helpers, among them createFolder, copyFileNoOverwrite and listPlainFiles, which each
 * platform implements.
 */
#include "app/startup.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "host/appstate.h"
#include "base/streamlog.h"
#include "app/window.h"

namespace vxshell {

using nlohmann::json;

StartOptions parseStartOptions(const std::vector<std::string>& args) {
  StartOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The empty test keeps the first broker switch; later ones are ignored.
    if (o.brokerMode.empty() &&
        (a == "--fps-broker" || a == "--sensor-broker" || a == "--analyze-dump" || a == "--analyze-broker"))
      o.brokerMode = a;
    // The index is not moved past the value, so the value is examined as a switch too: "--appdir
    // --minimized" sets appDirArg to "--minimized" and minimized to true.
    if (!o.restartWait && a == "--restart-wait" && i + 1 < args.size()) {
      o.restartWait = true;
      o.restartWaitValue = args[i + 1];
    }
    // compare looks at no more than the first seven characters, and a shorter argument such as
    // "--test" is unequal rather than an error.
    if (a.compare(0, 7, "--test-") == 0) o.selfTest = true;
    if (a == "--appdir" && i + 1 < args.size()) o.appDirArg = args[i + 1];
    if (a == "--minimized") o.minimized = true;
    if (a.compare(0, 9, "varnix://") == 0) o.deepLinks.push_back(a);
  }
  return o;
}

std::string handOffPayload(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) {
    // The blank goes before every argument but the first, so an empty last argument leaves a
    // trailing blank.
    if (i > 1) out += ' ';
    out += args[i];
  }
  return out;
}

long parseProcessId(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Either sign is consumed, but only a minus is remembered.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v far below the limit of long long. For "99999999999" the
    // tenth digit makes 9999999999, above INT_MAX, and the result is 0.
    if (v > INT_MAX) return 0;  // out of range: no process
  }
  return static_cast<long>(negative ? -v : v);
}

std::string parentFolder(const std::string& path) {
  const auto pos = path.find_last_of(kPathSeparator);
  // A path directly below the root also gives an empty result: "/opt" has its separator at 0. The
  // search in findUiFolder ends there and does not look in "/" itself.
  if (pos == std::string::npos) return {};
  return path.substr(0, pos);
}

bool hasIndexHtml(const std::string& folder) {
  if (folder.empty()) return false;
  const std::string p = joinPath(folder, "index.html");
  return fileExists(p) || dirExists(p);
}

std::string findUiFolder(const std::string& appDirArg, const std::string& currentDir, const std::string& exeFolder) {
  if (!appDirArg.empty() && hasIndexHtml(appDirArg)) return appDirArg;
  if (hasIndexHtml(currentDir)) return currentDir;
  std::string folder = exeFolder;
  // Round 0 tests the executable's folder, rounds 1 to 5 its parents.
  for (int i = 0; i < 6 && !folder.empty(); ++i) {
    if (hasIndexHtml(folder)) return folder;
    if (folder.find(kPathSeparator) == std::string::npos) break;
    folder = parentFolder(folder);
  }
  return {};
}

std::string brokerToolDirFor(const std::string& exeFolder) {
  const std::string bin = joinPath(exeFolder, "bin");
  if (fileExists(joinPath(bin, "PresentMon.exe")) || dirExists(joinPath(bin, "PresentMon.exe"))) return bin;
  return exeFolder;
}

bool prepareDataFolder(const std::string& dataDir, const std::string& legacyDir) {
  if (dataDir.empty()) return false;
  // The folders are made before any early return, so they are attempted even when nothing is to be
  // copied.
  createFolder(dataDir);
  const std::string media = joinPath(dataDir, "media");
  createFolder(media);
  // games.json marks a data folder already in use; once it exists, the earlier files are not
  // looked at again.
  if (fileExists(joinPath(dataDir, "games.json"))) return false;
  if (legacyDir.empty() || !(dirExists(legacyDir) || fileExists(legacyDir)) || legacyDir == dataDir) return false;
  // Results are ignored: a file that is missing in the old folder or already present in the new
  // one is skipped, and the others are still copied.
  for (const char* name : {"games.json", "prefs.json", "app-settings.json", "window-state.json"})
    copyFileNoOverwrite(joinPath(legacyDir, name), joinPath(dataDir, name));
  const std::string legacyMedia = joinPath(legacyDir, "media");
  if (dirExists(legacyMedia)) {
    // Only the top level of the media folder is copied, since listPlainFiles leaves out
    // sub-folders.
    for (const std::string& name : listPlainFiles(legacyMedia))
      copyFileNoOverwrite(joinPath(legacyMedia, name), joinPath(media, name));
  }
  appendStreamLog("Altdaten aus korvane uebernommen");
  return true;
}


std::string exeDir() {
  const std::string p = currentExecutablePath();
  const auto pos = p.find_last_of(kPathSeparators);
  return pos == std::string::npos ? p : p.substr(0, pos);
}

}  // namespace vxshell
