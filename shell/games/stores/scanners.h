// The store scanners and the library scan over them.
//
// One scanner per store launcher finds the games the store installed on this
// machine, and the folder scanner treats a folder of the player's as a parent
// of game folders. Each answers GameEntry objects with exactly "name", "path"
// (the executable, in the platform's spelling) and "source" (the store label).
// They read only the registry and the file system.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "games/stores/registry.h"

namespace vxshell {

// Where the scanners look. systemStorePlaces() holds this machine's places;
// tests and benchmarks point them at trees of their own.
struct StorePlaces {
  std::string steamFolder;               // "" when Steam is not installed
  std::vector<std::string> driveRoots;   // EA, Amazon and Riot roots are built on these
  std::vector<std::string> xboxRoots;    // searched for "XboxGames"
  std::string epicManifests;             // "" when there is none
  std::string userProfile;               // the USERPROFILE folder, "" when unset
  std::function<std::vector<std::string>(RegistryRoot, const std::string& key)> subkeys = registrySubkeys;
  std::function<std::string(RegistryRoot, const std::string& key, const std::string& value)> value = registryString;
};
StorePlaces systemStorePlaces();

// One thing a scan left out because it could not be read: a manifest that is
// not what its store writes, or a folder whose listing broke.
struct ScanSkip {
  std::string source, place, reason;
};

// One scan: its places and what it skipped (each skip is logged as it
// happens). Not shared between threads.
struct ScanRun {
  StorePlaces places;
  std::vector<ScanSkip> skipped;
  void skip(const std::string& source, const std::string& place, const std::string& reason);
};

nlohmann::json scanSteam(ScanRun& run);
nlohmann::json scanEpic(ScanRun& run);
nlohmann::json scanGog(ScanRun& run);
nlohmann::json scanUbisoft(ScanRun& run);
nlohmann::json scanXbox(ScanRun& run);
nlohmann::json scanEa(ScanRun& run);
nlohmann::json scanRockstar(ScanRun& run);
nlohmann::json scanBattleNet(ScanRun& run);
nlohmann::json scanAmazon(ScanRun& run);
nlohmann::json scanRiot(ScanRun& run);
// The subfolders of `folder` as games of the source "Ordner".
nlohmann::json scanFolder(ScanRun& run, const std::string& folder);
// The subfolders of every root that exists, as games of `source`.
nlohmann::json scanInstallRoots(ScanRun& run, const std::vector<std::string>& roots, const std::string& source);

// Every store in a fixed order, then each folder of `folders` (an array of
// UTF-8 paths; anything else is ignored), without repeated paths (ASCII case
// ignored; the first wins).
nlohmann::json scanAllLibraries(const nlohmann::json& folders, ScanRun& run);

}  // namespace vxshell
