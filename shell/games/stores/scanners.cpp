/*
 * Finds installed games and returns them as JSON entries with name, path and source. Steam and
 * Epic are read from manifests, GOG, Ubisoft, Rockstar and Battle.net from the registry, and Xbox,
 * EA, Amazon, Riot and the user's own folders from directory listings. Where the source does not
 * name the executable, mainExecutableOf chooses it. The scanners share a ScanRun, which supplies
 * the places to look and collects skips, so one unreadable game does not end a scan.
 * scanAllLibraries runs them in a fixed order and keeps the first entry for each path.
 */
#include "games/stores/scanners.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <regex>
#include <system_error>
#include <unordered_set>

#include "base/fileutil.h"
#include "base/streamlog.h"
#include "games/stores/gameroots.h"
#include "games/games.h"
#include "games/stores/mainexe.h"
#include "games/stores/steamclient.h"
#include "games/stores/vdf.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both prefixes end in a backslash, so a store's own path is appended directly.
const char kLocalMachine32[] = "SOFTWARE\\WOW6432Node\\";
const char kLocalMachine64[] = "SOFTWARE\\";

// A path whose status cannot be read, for instance for lack of rights, counts as missing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
// The check for "" lets callers pass a registry value that may not be set.
bool pathExists(const std::string& p) { return !p.empty() && pathExists(scanPath(p)); }

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
// With the listing's own file type where it has one (links followed).
bool isDirectory(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Paths joined from manifest or registry values can mix separators, so they are unified here for
// all stores; for a result of mainExecutableOf this changes nothing.
json entry(const std::string& name, const std::string& path, const char* source) {
  return json{{"name", name}, {"path", platformSeparators(path)}, {"source", source}};
}

// Touches only the bytes A to Z, so multi-byte UTF-8 characters stay intact whatever the locale.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimTrailing(std::string s, const char* chars) {
  while (!s.empty() && std::string_view(chars).find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// The last component of a path written with either separator.
std::string ownName(const std::string& path) {
  // Trailing separators go first, or "D:\Games\Far Horizon\" would give an empty name instead of
  // "Far Horizon".
  const std::string trimmed = trimTrailing(path, "\\/");
  const auto sep = trimmed.find_last_of("\\/");
  return sep == std::string::npos ? trimmed : trimmed.substr(sep + 1);
}

// The direct entries of a folder, in listing order. A folder that cannot be
// opened gives none; a listing that breaks gives the entries read so far and
// a skip of the folder.
std::vector<fs::directory_entry> listFolder(ScanRun& run, const char* source, const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end;) {
    // Stored before the increment, so the last entry read survives when the next step fails.
    entries.push_back(*it);
    it.increment(ec);
    if (ec) {
      run.skip(source, scanText(folder), ec.message());
      break;
    }
  }
  return entries;
}

// Runs the work for one game; a game whose folder cannot be read is skipped.
template <class F>
void oneGame(ScanRun& run, const char* source, const std::string& place, F&& work) {
  // The work runs at once, inside this call, so the lambdas may capture the caller's locals by
  // reference. A ListingError from mainExecutableOf ends up here and costs only this game.
  try {
    work();
  } catch (const std::exception& e) {
    run.skip(source, place, e.what());
  }
}

// The executables a scanner emitted already, ASCII case ignored.
struct Emitted {
  std::unordered_set<std::string> seen;
  // True the first time a path is given, false after that. Callers must ask only when they are
  // about to emit, since asking already marks the path as seen.
  bool first(const std::string& path) { return seen.insert(lowerAscii(path)).second; }
};

// Registry subkeys of both views: the 32-bit entries, then the 64-bit ones.
template <class F>
void forBothViews(ScanRun& run, const std::string& below, F&& each) {
  // A game registered in both views is met first under its 32-bit key, and that entry is the one
  // Emitted lets through.
  for (const char* base : {kLocalMachine32, kLocalMachine64}) {
    const std::string key = base + below;
    // The callback gets the full key path for reading values, and the bare subkey name.
    for (const std::string& sub : run.places.subkeys(RegistryRoot::LocalMachine, key)) each(key + "\\" + sub, sub);
  }
}

std::string regValue(ScanRun& run, const std::string& key, const char* name) {
  return run.places.value(RegistryRoot::LocalMachine, key, name);
}

// An install folder name of a Steam manifest is one folder name.
bool plainFolderName(const std::string& s) {
  // The name is joined below "common"; a separator or ".." would lead to a folder outside it or
  // further down.
  return !s.empty() && s != "." && s != ".." && s.find_first_of("\\/") == std::string::npos;
}

}  // namespace

// Records a skip twice: in the stream log for reading later and in `skipped` for the caller of
// this run.
void ScanRun::skip(const std::string& source, const std::string& place, const std::string& reason) {
  appendStreamLog("scan-games: " + source + " uebersprungen: " + place + " (" + reason + ")");
  skipped.push_back(ScanSkip{source, place, reason});
}

StorePlaces systemStorePlaces() {
  StorePlaces p;
  p.steamFolder = steamInstallFolder();
  p.driveRoots = installDriveRoots();
  p.xboxRoots = xboxDriveRoots();
  p.epicManifests = epicManifestFolder();
  const char* profile = std::getenv("USERPROFILE");
  // An unset or empty variable leaves userProfile alone, and scanAmazon then searches the drive
  // roots only.
  if (profile && *profile) p.userProfile = profile;
  return p;
}

// Each library folder holds the manifests, with the games beside them in "common". The manifest
// supplies title and folder name but no executable, so that is searched for.
json scanSteam(ScanRun& run) {
  json out = json::array();
  for (const std::string& library : steamLibraryFolders(run.places.steamFolder)) {
    for (const fs::directory_entry& e : listFolder(run, "Steam", scanPath(library))) {
      const std::string file = scanText(e.path().filename());
      // Accepts names such as "appmanifest_100.acf". rfind with position 0 tests the prefix alone,
      // without searching the rest of the name.
      if (file.rfind("appmanifest_", 0) != 0 || file.size() < 4 || file.compare(file.size() - 4, 4, ".acf") != 0)
        continue;
      const std::string manifest = scanText(e.path());
      oneGame(run, "Steam", manifest, [&] {
        const std::vector<VdfNode> nodes = parseVdf(readTextFile(manifest));
        const VdfNode* name = vdfFirstValue(nodes, "name");
        const VdfNode* installdir = vdfFirstValue(nodes, "installdir");
        // A return here leaves only the lambda, so the loop goes on with the next manifest. A
        // manifest without these values is passed over without a skip.
        if (!name || !installdir) return;
        if (!plainFolderName(installdir->value)) {
          run.skip("Steam", manifest, "installdir ist kein Ordnername");
          return;
        }
        const std::string folder = joinPath(joinPath(library, "common"), installdir->value);
        // A manifest can outlast its game; without the folder there is nothing to report.
        if (!pathExists(folder)) return;
        const std::string exe = mainExecutableOf(folder, name->value);
        if (!exe.empty()) out.push_back(entry(name->value, exe, "Steam"));
      });
    }
  }
  return out;
}

// Reads one JSON manifest per game. Wrong types are reported as skips, while incomplete installs,
// entries that are not applications and manifests without a name or location are passed over in
// silence.
json scanEpic(ScanRun& run) {
  json out = json::array();
  // The empty folder name means that the launcher has no manifests on this platform.
  if (run.places.epicManifests.empty()) return out;
  for (const fs::directory_entry& e : listFolder(run, "Epic", scanPath(run.places.epicManifests))) {
    if (e.path().extension() != ".item") continue;
    const std::string manifest = scanText(e.path());
    oneGame(run, "Epic", manifest, [&] {
      // With exceptions off, broken JSON yields a discarded value, which is not an object and so
      // ends at the next check.
      const json m = json::parse(readTextFile(manifest), nullptr, false);
      if (!m.is_object()) return;
      // A key of another type than the launcher writes makes the manifest unusable.
      for (const char* key : {"bIsApplication", "bIsIncompleteInstall"}) {
        auto it = m.find(key);
        // Checked beforehand because m.value() throws on a type it cannot convert; this way the
        // skip names the key. A missing key passes and takes its default below.
        if (it != m.end() && !it->is_boolean()) {
          run.skip("Epic", manifest, std::string(key) + " ist kein Wahrheitswert");
          return;
        }
      }
      for (const char* key : {"DisplayName", "InstallLocation", "LaunchExecutable"}) {
        auto it = m.find(key);
        if (it != m.end() && !it->is_string()) {
          run.skip("Epic", manifest, std::string(key) + " ist kein Text");
          return;
        }
      }
      // The defaults decide for missing keys: without bIsApplication the entry is left out,
      // without bIsIncompleteInstall it counts as complete.
      if (!m.value("bIsApplication", false) || m.value("bIsIncompleteInstall", false)) return;
      const std::string name = m.value("DisplayName", std::string());
      const std::string location = m.value("InstallLocation", std::string());
      const std::string launch = m.value("LaunchExecutable", std::string());
      if (name.empty() || location.empty()) return;
      // A LaunchExecutable is taken relative to the install location and wins over the search,
      // which runs only when it is empty.
      const std::string exe = launch.empty() ? mainExecutableOf(location, name) : joinPath(location, launch);
      if (exe.empty() || !pathExists(exe)) return;
      out.push_back(entry(name, exe, "Epic"));
    });
  }
  return out;
}

// Prefers the executable the registry names and falls back to a search of the install folder when
// that value is missing or its file is gone.
json scanGog(ScanRun& run) {
  json out = json::array();
  Emitted emitted;
  forBothViews(run, "GOG.com\\Games", [&](const std::string& key, const std::string&) {
    oneGame(run, "GOG", key, [&] {
      const std::string name = regValue(run, key, "gameName");
      if (name.empty()) return;
      const std::string exeValue = regValue(run, key, "exe");
      const std::string path = regValue(run, key, "path");
      std::string exe = exeValue;
      // A bare "nebula.exe" is joined to "path"; a value containing a backslash is used as it
      // stands.
      if (!exeValue.empty() && exeValue.find('\\') == std::string::npos && !path.empty())
        exe = joinPath(path, exeValue);
      if (exe.empty() || !pathExists(exe)) {
        if (pathExists(path)) exe = mainExecutableOf(path, name);
      }
      // Needed again after the fallback: when "path" does not exist either, `exe` still holds the
      // value that failed above.
      if (exe.empty() || !pathExists(exe)) return;
      // Separators are unified before the comparison, so two spellings of one path in the two
      // views count as the same game.
      if (emitted.first(platformSeparators(exe))) out.push_back(entry(name, exe, "GOG"));
    });
  });
  return out;
}

json scanUbisoft(ScanRun& run) {
  json out = json::array();
  // Only the 32-bit branch is read for this store.
  const std::string base = std::string(kLocalMachine32) + "Ubisoft\\Launcher\\Installs";
  for (const std::string& sub : run.places.subkeys(RegistryRoot::LocalMachine, base)) {
    const std::string key = base + "\\" + sub;
    oneGame(run, "Ubisoft", key, [&] {
      const std::string dir = regValue(run, key, "InstallDir");
      if (dir.empty() || !pathExists(dir)) return;
      // No title is read from the key, so the folder's name serves both as the shown name and as
      // the title to match.
      const std::string name = ownName(dir);
      const std::string exe = mainExecutableOf(dir, name);
      if (!exe.empty()) out.push_back(entry(name, exe, "Ubisoft"));
    });
  }
  return out;
}

json scanXbox(ScanRun& run) {
  json out = json::array();
  for (const std::string& root : run.places.xboxRoots) {
    const fs::path games = scanPath(joinPath(root, "XboxGames"));
    // Most drives have no such folder, and that is not worth a skip.
    if (!pathExists(games)) continue;
    for (const fs::directory_entry& e : listFolder(run, "Xbox", games)) {
      if (!isDirectory(e)) continue;
      const std::string name = scanText(e.path().filename());
      const fs::path content = e.path() / "Content";
      // The search starts in "Content" where it exists, which also leaves two more levels below
      // it. The title stays the outer folder's name, since "Content" would match no game.
      const std::string folder = scanText(isDirectory(content) ? content : e.path());
      oneGame(run, "Xbox", folder, [&] {
        const std::string exe = mainExecutableOf(folder, name);
        if (!exe.empty()) out.push_back(entry(name, exe, "Xbox"));
      });
    }
  }
  return out;
}

// Shared by EA, Amazon and Riot: each direct subfolder of a root is taken as one game named after
// the folder. Roots are guesses built from the drives, so missing ones are passed over.
json scanInstallRoots(ScanRun& run, const std::vector<std::string>& roots, const std::string& source) {
  json out = json::array();
  for (const std::string& root : roots) {
    if (!pathExists(root)) continue;
    for (const fs::directory_entry& e : listFolder(run, source.c_str(), scanPath(root))) {
      if (!isDirectory(e)) continue;
      const std::string name = scanText(e.path().filename());
      // The search itself filters only subfolders, not the folder it starts in, so names like
      // "Redist" have to be dropped here.
      if (isExcludedFolderName(name)) continue;
      const std::string folder = scanText(e.path());
      oneGame(run, source.c_str(), folder, [&] {
        const std::string exe = mainExecutableOf(folder, name);
        if (!exe.empty()) out.push_back(entry(name, exe, source.c_str()));
      });
    }
  }
  return out;
}

// Treats a folder chosen by the user like one install root. A folder that cannot be opened gives
// an empty list.
json scanFolder(ScanRun& run, const std::string& folder) {
  json out = json::array();
  for (const fs::directory_entry& e : listFolder(run, "Ordner", scanPath(folder))) {
    if (!isDirectory(e)) continue;
    const std::string name = scanText(e.path().filename());
    if (isExcludedFolderName(name)) continue;
    const std::string game = scanText(e.path());
    oneGame(run, "Ordner", game, [&] {
      const std::string exe = mainExecutableOf(game, name);
      if (!exe.empty()) out.push_back(entry(name, exe, "Ordner"));
    });
  }
  return out;
}

namespace {
// Combines every drive with every tail, drive by drive: two drives and the five tails of scanEa
// give ten roots. The parts of a tail are joined one at a time, so "D:\" with {"Program Files",
// "EA Games"} leads to the EA folder under Program Files on D:.
std::vector<std::string> rootsBelow(const std::vector<std::string>& drives,
                                    std::initializer_list<std::initializer_list<const char*>> tails) {
  std::vector<std::string> roots;
  for (const std::string& drive : drives) {
    for (const auto& tail : tails) {
      std::string p = drive;
      for (const char* part : tail) p = joinPath(p, part);
      roots.push_back(std::move(p));
    }
  }
  return roots;
}
}  // namespace

json scanEa(ScanRun& run) {
  return scanInstallRoots(run,
                          rootsBelow(run.places.driveRoots, {{"Program Files", "EA Games"},
                                                             {"Program Files (x86)", "EA Games"},
                                                             {"Program Files", "Origin Games"},
                                                             {"Program Files (x86)", "Origin Games"},
                                                             {"EA Games"}}),
                          "EA");
}

json scanRockstar(ScanRun& run) {
  // regex_match needs the whole subkey name to fit, so a game whose name merely contains
  // "launcher" is kept.
  static const std::regex launcher(R"(^(launcher|social club|rockstar games launcher)$)",
                                   std::regex::ECMAScript | std::regex::icase);
  json out = json::array();
  Emitted emitted;
  for (const char* base : {kLocalMachine32, kLocalMachine64}) {
    const std::string parent = std::string(base) + "Rockstar Games";
    for (const std::string& sub : run.places.subkeys(RegistryRoot::LocalMachine, parent)) {
      if (std::regex_match(sub, launcher)) continue;
      const std::string key = parent + "\\" + sub;
      oneGame(run, "Rockstar", key, [&] {
        const std::string dir = regValue(run, key, "InstallFolder");
        if (dir.empty() || !pathExists(dir)) return;
        // The subkey name is the game's title here, for matching as well as for display.
        const std::string exe = mainExecutableOf(dir, sub);
        // The emptiness test comes first, so an empty result is not recorded as seen.
        if (!exe.empty() && emitted.first(exe)) out.push_back(entry(sub, exe, "Rockstar"));
      });
    }
  }
  return out;
}

// The Uninstall branch lists the programs of many publishers, so entries are narrowed by publisher
// first, then by folder, then by display name.
json scanBattleNet(ScanRun& run) {
  // The dot is optional and the search runs anywhere in the name, so "Battle.net" and "BattleNet"
  // both match.
  static const std::regex launcher(R"(battle\.?net|agent)", std::regex::ECMAScript | std::regex::icase);
  json out = json::array();
  Emitted emitted;
  forBothViews(run, "Microsoft\\Windows\\CurrentVersion\\Uninstall", [&](const std::string& key, const std::string&) {
    oneGame(run, "Battle.net", key, [&] {
      if (lowerAscii(regValue(run, key, "Publisher")).find("blizzard") == std::string::npos) return;
      const std::string display = regValue(run, key, "DisplayName");
      // Trailing blanks or line ends would make an existing folder look missing.
      const std::string location = trimTrailing(regValue(run, key, "InstallLocation"), " \t\r\n\f\v");
      if (location.empty() || !pathExists(location)) return;
      if (!display.empty() && std::regex_search(display, launcher)) return;
      // Without a display name the folder's own name stands in, as for Ubisoft.
      const std::string title = display.empty() ? ownName(location) : display;
      const std::string exe = mainExecutableOf(location, title);
      if (!exe.empty() && emitted.first(exe)) out.push_back(entry(title, exe, "Battle.net"));
    });
  });
  return out;
}

json scanAmazon(ScanRun& run) {
  std::vector<std::string> roots = rootsBelow(run.places.driveRoots, {{"Amazon Games", "Library"}});
  // The library in the user's profile is searched besides those on the drives.
  if (!run.places.userProfile.empty())
    roots.push_back(joinPath(joinPath(run.places.userProfile, "Amazon Games"), "Library"));
  return scanInstallRoots(run, roots, "Amazon");
}

json scanRiot(ScanRun& run) {
  return scanInstallRoots(run, rootsBelow(run.places.driveRoots, {{"Riot Games"}, {"Program Files", "Riot Games"}}),
                          "Riot");
}

// Runs the store scanners, then the user's folders, and merges the parts in that order. A folder
// that also lies inside a store's library therefore keeps the store as its source.
json scanAllLibraries(const json& folders, ScanRun& run) {
  std::vector<json> parts;
  // A store that fails as a whole adds nothing; the others are answered.
  auto guarded = [&](const std::string& source, const std::string& place, auto&& scan) {
    // The part is added only after the scan returns, so a scan that throws leaves no half-filled
    // list behind.
    try {
      parts.push_back(scan());
    } catch (const std::exception& e) {
      run.skip(source, place, e.what());
    }
  };
  using Scanner = json (*)(ScanRun&);
  // This order settles which store keeps a path that two of them report. The Scanner type also
  // selects the scanSteam overload that takes a ScanRun.
  const std::pair<const char*, Scanner> stores[] = {
      {"Steam", scanSteam},       {"Epic", scanEpic},   {"GOG", scanGog},           {"Ubisoft", scanUbisoft},
      {"Xbox", scanXbox},         {"EA", scanEa},       {"Rockstar", scanRockstar}, {"Battle.net", scanBattleNet},
      {"Amazon", scanAmazon},     {"Riot", scanRiot}};
  for (const auto& store : stores) guarded(store.first, store.first, [&] { return store.second(run); });
  if (folders.is_array()) {
    for (const json& f : folders) {
      // Elements that are not strings are ignored without a skip.
      if (!f.is_string()) continue;
      const std::string folder = f.get<std::string>();
      guarded("Ordner", folder, [&] { return scanFolder(run, folder); });
    }
  }
  json out = json::array();
  std::unordered_set<std::string> seen;
  for (json& part : parts) {
    for (json& e : part) {
      const auto it = e.find("path");
      // Entries without a usable path share the key "", so at most one of them gets through.
      const std::string key = lowerAscii(it != e.end() && it->is_string() ? it->get<std::string>() : std::string());
      // The key is a copy, so the entry can be moved out of its part afterwards.
      if (seen.insert(key).second) out.push_back(std::move(e));
    }
  }
  return out;
}

// ---- the facade of games.h: this machine's places, skips in the stream log

json scanAllLibraries(const json& folders) {
  ScanRun run{systemStorePlaces(), {}};
  return scanAllLibraries(folders, run);
}
json scanSteam() {
  ScanRun run{systemStorePlaces(), {}};
  return scanSteam(run);
}

}  // namespace vxshell
