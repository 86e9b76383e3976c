// The library scan over ten stores: 2,000 games with 50,000 files in all, in
// tmpfs. Cold: the first scan of a fresh copy of the tree; warm: later scans
// of the same copy. `find` walks a copy of the same tree in the same run, as
// the floor of the file system. Prints medians and ratios.
//
// usage: library_scan_bench [folder in tmpfs, default /dev/shm]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "games/stores/scanners.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGamesPerStore = 200;
long long filesMade = 0;

// Creates the file empty and then stretches it to its size without writing data. The sizes of one
// game add up to nearly 1 GB, so 2,000 games fit into tmpfs only because the contents are holes.
void file(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).flush();
  if (size) fs::resize_file(p, size);
  ++filesMade;
}

// For manifests and library lists. These are not added to filesMade, which counts the games' own
// files alone.
void text(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// 25 files: the game, an uninstaller, a launcher, libraries, data two levels
// deep, notes, and redistributables that the search does not enter.
void game(const fs::path& dir, const std::string& name, int n) {
  const std::uintmax_t mb = 1024 * 1024;
  // 40 to 46 MB depending on n, so the game stays the largest .exe in its folder, ahead of the 30
  // MB editor and the 20 MB redistributables.
  file(dir / (name + ".exe"), (40 + n % 7) * mb);
  file(dir / "unins000.exe", mb);
  file(dir / "readme.txt", 2000);
  file(dir / "config.ini", 300);
  for (int i = 0; i < 6; ++i) file(dir / "bin" / ("module" + std::to_string(i) + ".dll"), 4 * mb);
  for (int i = 0; i < 8; ++i) file(dir / "data" / ("pack" + std::to_string(i) + ".pak"), 100 * mb);
  for (int i = 0; i < 3; ++i) file(dir / "data" / "maps" / ("map" + std::to_string(i) + ".bin"), 10 * mb);
  file(dir / "data" / "maps" / "editor.exe", 30 * mb);
  file(dir / "Redist" / "vcredist_x64.exe", 20 * mb);
  file(dir / "Redist" / "dxsetup.exe", 20 * mb);
  file(dir / "Redist" / "oalinst.exe", mb);
}

std::string gameName(const char* store, int i) { return std::string(store) + " Game " + std::to_string(i); }
std::string folderName(const char* store, int i) { return std::string(store) + "Game" + std::to_string(i); }

struct Registry {
  std::map<std::string, std::vector<std::string>> subkeys;
  std::map<std::string, std::string> values;  // key + '|' + value name
};

// The tree, and the registry the four registry stores would hold for it.
Registry buildTree(const fs::path& root) {
  Registry reg;
  const fs::path steam = root / "steam";
  text(steam / "steamapps" / "libraryfolders.vdf",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  const fs::path drive = root / "drive";
  for (int i = 0; i < kGamesPerStore; ++i) {
    // Runs from 1000 to 1199 and is used again by several stores. They do not collide, because
    // each store keeps it under its own folder or key.
    const std::string id = std::to_string(1000 + i);
    text(steam / "steamapps" / ("appmanifest_" + id + ".acf"),
         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + gameName("Steam", i) +
             "\"\n\t\"installdir\"\t\t\"" + folderName("Steam", i) + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n");
    game(steam / "steamapps" / "common" / folderName("Steam", i), folderName("Steam", i), i);

    const fs::path epicGame = root / "epic" / "games" / folderName("Epic", i);
    text(root / "epic" / "manifests" / (id + ".item"),
         json{{"bIsApplication", true}, {"DisplayName", gameName("Epic", i)}, {"InstallLocation", epicGame.string()},
              {"LaunchExecutable", ""}}
             .dump(4));
    game(epicGame, folderName("Epic", i), i);

    const std::string lm = "SOFTWARE\\WOW6432Node\\";
    const fs::path gog = root / "gog" / folderName("GOG", i);
    game(gog, folderName("GOG", i), i);
    // A game needs both entries: the id in the parent's list, by which it is enumerated, and the
    // values under the key made of parent and id. With the first one missing, the values would not
    // be reached by enumeration.
    reg.subkeys[lm + "GOG.com\\Games"].push_back(id);
    const std::string gogKey = lm + "GOG.com\\Games\\" + id;
    reg.values[gogKey + "|gameName"] = gameName("GOG", i);
    reg.values[gogKey + "|exe"] = folderName("GOG", i) + ".exe";
    reg.values[gogKey + "|path"] = gog.string();

    const fs::path ubi = root / "ubi" / folderName("Ubisoft", i);
    game(ubi, folderName("Ubisoft", i), i);
    reg.subkeys[lm + "Ubisoft\\Launcher\\Installs"].push_back(id);
    // This path ends in a slash, unlike the other stores' folders, so the scan also has to cope
    // with that form.
    reg.values[lm + "Ubisoft\\Launcher\\Installs\\" + id + "|InstallDir"] = ubi.string() + "/";

    const fs::path rockstar = root / "rockstar" / folderName("Rockstar", i);
    game(rockstar, folderName("Rockstar", i), i);
    // Here the folder name itself is the subkey, not the number.
    reg.subkeys[lm + "Rockstar Games"].push_back(folderName("Rockstar", i));
    reg.values[lm + "Rockstar Games\\" + folderName("Rockstar", i) + "|InstallFolder"] = rockstar.string();

    const fs::path bnet = root / "bnet" / folderName("BattleNet", i);
    game(bnet, folderName("BattleNet", i), i);
    // All Battle.net games share the general uninstall key, so an entry can be told apart only by
    // its values, such as the publisher.
    const std::string un = lm + "Microsoft\\Windows\\CurrentVersion\\Uninstall";
    reg.subkeys[un].push_back("Bn" + id);
    reg.values[un + "\\Bn" + id + "|Publisher"] = "Blizzard Entertainment";
    reg.values[un + "\\Bn" + id + "|DisplayName"] = folderName("BattleNet", i);
    reg.values[un + "\\Bn" + id + "|InstallLocation"] = bnet.string();

    // The last four stores get neither manifest nor registry entry. Their games can be found only
    // by walking the known folders below the drive.
    game(drive / "XboxGames" / folderName("Xbox", i) / "Content", folderName("Xbox", i), i);
    game(drive / "Program Files" / "EA Games" / folderName("EA", i), folderName("EA", i), i);
    game(drive / "Amazon Games" / "Library" / folderName("Amazon", i), folderName("Amazon", i), i);
    game(drive / "Riot Games" / folderName("Riot", i), folderName("Riot", i), i);
  }
  return reg;
}

// The places of a copy of the tree: its paths are the original's with the
// copy's root in front.
StorePlaces placesOf(const fs::path& copy, const fs::path& original, const Registry& reg) {
  // The result keeps a reference to reg in both lookups, so reg must outlive it. In main it does,
  // as it lives until the end of the program.
  StorePlaces p;
  const std::string from = original.string(), to = copy.string();
  // Swaps the root only where the string begins with it: ".../src/gog/GOGGame3" becomes
  // ".../cold0/gog/GOGGame3". Names, publishers and .exe values do not begin with the root and
  // pass unchanged, so one function can serve every value. It holds copies of both roots, since it
  // outlives this call inside p.value.
  auto moved = [from, to](const std::string& s) { return s.rfind(from, 0) == 0 ? to + s.substr(from.size()) : s; };
  p.steamFolder = (copy / "steam").string();
  p.driveRoots = {(copy / "drive").string()};
  p.xboxRoots = p.driveRoots;
  p.epicManifests = (copy / "epic" / "manifests").string();
  // The root asked for is ignored, so the same key gives the same list under each of them. An
  // unknown key gives an empty list, not an error.
  p.subkeys = [&reg](RegistryRoot, const std::string& key) {
    auto it = reg.subkeys.find(key);
    return it == reg.subkeys.end() ? std::vector<std::string>() : it->second;
  };
  p.value = [&reg, moved](RegistryRoot, const std::string& key, const std::string& name) {
    auto it = reg.values.find(key + "|" + name);
    return it == reg.values.end() ? std::string() : moved(it->second);
  };
  return p;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy, so the caller's order stays. Three cold runs give the second value, seven warm
// runs the fourth; an even count gives the mean of the middle two. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// True only if the shell could be started and the command ended with status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The Epic manifests name the original tree; a copy gets its own.
void retargetEpic(const fs::path& copy, const fs::path& original) {
  for (const auto& e : fs::directory_iterator(copy / "epic" / "manifests")) {
    std::ifstream in(e.path());
    json m = json::parse(in);
    std::string loc = m["InstallLocation"];
    // Cuts off as many characters as the original root has, without comparing them, so each
    // manifest must still name the original tree. It therefore runs once per copy, right after the
    // cp.
    m["InstallLocation"] = copy.string() + loc.substr(original.string().size());
    std::ofstream(e.path()) << m.dump(4);
  }
}

fs::path freshCopy(const fs::path& base, const fs::path& src, const std::string& name) {
  const fs::path dst = base / name;
  // The target must not exist yet, or cp would put the tree inside it. Each caller passes a new
  // name. A failed copy ends the program, as figures from half a tree would mean nothing.
  if (!run("cp -a '" + src.string() + "' '" + dst.string() + "'")) std::exit(1);
  retargetEpic(dst, src);
  return dst;
}

// The time includes starting the shell and find itself, which the scan does not have to pay.
double timeFind(const fs::path& tree) {
  const auto a = Clock::now();
  // Printing the size makes find query each file, not merely read the folders' entries.
  if (!run("find '" + tree.string() + "' -printf '%s\\n' > /dev/null")) std::exit(1);
  return seconds(a, Clock::now());
}

}  // namespace

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  // The process number keeps two runs at the same time apart.
  const fs::path base = fs::path(argc > 1 ? argv[1] : "/dev/shm") / ("varnix-scan-bench-" + std::to_string(getpid()));
  fs::create_directories(base);
  const fs::path src = base / "src";
  const Registry reg = buildTree(src);
  std::printf("tree: 10 stores, %d games, %lld game files (%s)\n", 10 * kGamesPerStore, filesMade, base.c_str());

  constexpr int kCold = 3, kWarm = 7;
  std::vector<double> cold, warm, findCold, findWarm;
  std::size_t games = 0;
  fs::path warmTree;
  for (int i = 0; i < kCold; ++i) {
    const fs::path copy = freshCopy(base, src, "cold" + std::to_string(i));
    // Built anew for each scan and before the clock starts, so nothing gathered in an earlier run
    // is carried over and the setup is not timed.
    ScanRun r{placesOf(copy, src, reg), {}};
    const auto a = Clock::now();
    const json found = scanAllLibraries(json::array(), r);
    cold.push_back(seconds(a, Clock::now()));
    games = found.size();
    // find gets a copy of its own. In the one just scanned, the kernel would already hold the
    // entries the scan had looked up, and the walk would not be cold.
    const fs::path findCopy = freshCopy(base, src, "find" + std::to_string(i));
    findCold.push_back(timeFind(findCopy));
    fs::remove_all(findCopy);
    // The first copy has now had its cold scan and stays for the warm ones. The others go at once
    // to give the memory back.
    if (i == 0) warmTree = copy;
    else fs::remove_all(copy);
  }
  for (int i = 0; i < kWarm; ++i) {
    ScanRun r{placesOf(warmTree, src, reg), {}};
    const auto a = Clock::now();
    const json found = scanAllLibraries(json::array(), r);
    warm.push_back(seconds(a, Clock::now()));
    if (found.size() != games) std::printf("warm scan found %zu games, cold %zu\n", found.size(), games);
    findWarm.push_back(timeFind(warmTree));
  }
  const double c = median(cold), w = median(warm), fc = median(findCold), fw = median(findWarm);
  std::printf("games found: %zu of %d\n", games, 10 * kGamesPerStore);
  std::printf("scan cold (fresh tmpfs copy): median %.1f ms of %d\n", c * 1e3, kCold);
  std::printf("scan warm:                    median %.1f ms of %d\n", w * 1e3, kWarm);
  std::printf("find cold (fresh tmpfs copy): median %.1f ms of %d\n", fc * 1e3, kCold);
  std::printf("find warm:                    median %.1f ms of %d\n", fw * 1e3, kWarm);
  std::printf("ratio scan/find: cold %.2f, warm %.2f\n", c / fc, w / fw);
  fs::remove_all(base);
  // The exit status checks the count of the last cold scan against the full 2,000. A warm scan
  // that differs only prints a line.
  return games == static_cast<std::size_t>(10 * kGamesPerStore) ? 0 : 1;
}
