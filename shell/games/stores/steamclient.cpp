/*
 * Finds the app id of an executable below a Steam library and interprets what Steam keeps about
 * its apps, with no app data held between calls. The path gives a folder name, the library list
 * gives the places to search, and the manifest whose installdir matches gives the id. Parsing is
 * left to the vdf functions, and the install folder and running value come from functions of the
 * same header.
 */
#include "games/stores/steamclient.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>

#include "base/fileutil.h"
#include "games/games.h"
#include "games/stores/scanners.h"
#include "games/stores/vdf.h"

namespace vxshell {

// Ten digits are enough for 4294967295, the largest 32-bit value. Signs, blanks and path
// separators are refused, so an accepted id stays one part of a key path.
bool isSteamAppId(std::string_view appId) {
  if (appId.empty() || appId.size() > 10) return false;
  for (char c : appId)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> steamRegistryFileValue(std::string_view text, std::string_view appId,
                                                  std::string_view name) {
  const std::vector<VdfNode> nodes = parseVdf(text);
  const VdfNode* v = vdfFind(nodes, {"Registry", "HKCU", "Software", "Valve", "Steam", "Apps", appId, name});
  // A block under this name holds no value of its own and reads as nothing, like a missing key.
  if (!v || v->block) return std::nullopt;
  return v->value;
}

namespace {

std::string asciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return s;
}

}  // namespace

std::vector<std::string> steamLibraryFolders(const std::string& steamFolder) {
  std::vector<std::string> folders;
  if (steamFolder.empty()) return folders;
  const std::string main = joinPath(steamFolder, "steamapps");
  folders.push_back(main);
  for (const std::string& path : vdfLibraryPaths(readTextFile(joinPath(main, "libraryfolders.vdf"))))
    folders.push_back(joinPath(path, "steamapps"));
  return folders;
}

std::string steamAppIdForExe(const std::string& exePath, const std::string& steamFolder) {
  static const std::regex installFolder(R"(steamapps[\\/]+common[\\/]+([^\\/]+)[\\/])");
  static const std::regex digits(R"(\d+)");
  // With D:\Lib\SteamApps\common\Moonrise\bin\a.exe the capture is "moonrise". A separator must
  // follow it, so a file directly in common does not match.
  const std::string lower = asciiLower(exePath);
  std::smatch m;
  if (steamFolder.empty() || !std::regex_search(lower, m, installFolder)) return std::string();
  const std::string wanted = m[1].str();
  namespace fs = std::filesystem;
  for (const std::string& library : steamLibraryFolders(steamFolder)) {
    // A library that cannot be opened sets ec, which ends its loop without throwing, and the
    // search goes on with the next one.
    std::error_code ec;
    for (fs::directory_iterator it(utf8Path(library), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = pathUtf8(it->path().filename());
      if (name.rfind("appmanifest_", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".acf") != 0)
        continue;
      const std::string manifest = readTextFile(pathUtf8(it->path()));
      if (asciiLower(vdfValue(manifest, "installdir")) != wanted) continue;
      std::string id = vdfValue(manifest, "appid");
      std::smatch d;
      // Without an appid, appmanifest_9.acf still gives "9".
      if (id.empty() && std::regex_search(name, d, digits)) id = d.str();
      return id;
    }
  }
  return std::string();
}

std::string steamAppIdForExe(const std::string& exePath) {
  return steamAppIdForExe(exePath, steamInstallFolder());
}

int isSteamAppRunning(const std::string& appId) {
  const std::optional<std::uint32_t> v = steamAppRunningValue(appId);
  // 255 means unknown, which callers can tell from a value of zero.
  if (!v) return 255;
  return *v != 0 ? 1 : 0;
}

}  // namespace vxshell
