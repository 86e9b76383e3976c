// Steam's folder and app values from the files the client keeps on Linux.
#include "games/stores/steamclient.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/games.h"
#include "games/stores/scanners.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Points HOME at a fresh folder for one test and puts the old value back at the end. The old value
// is saved by a member initializer, which runs before the constructor body changes HOME.
struct Home {
  std::string dir = testutil::freshDir("steam-home");
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  Home() { testutil::setEnv("HOME", dir); }
  ~Home() {
    testutil::setEnv("HOME", saved);
    fs::remove_all(dir);
  }
};

TEST(SteamClientLinux, FolderThroughItsLinkSpeltAsTheLibraryListSpellsIt) {
  Home home;
  EXPECT_EQ(steamInstallFolder(), "");
  const std::string real = home.dir + "/.local/share/Steam";
  // This home has no registry.vdf, so the answer is unknown rather than 0.
  EXPECT_EQ(isSteamAppRunning("440"), 255);
  fs::create_directories(real + "/steamapps/common/Moonrise");
  EXPECT_EQ(steamInstallFolder(), real);
  fs::create_directories(home.dir + "/.steam");
  fs::create_directory_symlink(real, home.dir + "/.steam/steam");
  // The .steam/steam link is now tried first, yet the answer stays the same because the link is
  // resolved.
  EXPECT_EQ(steamInstallFolder(), real);

  // Steam lists its own folder in the library list: one game, once.
  ASSERT_TRUE(writeFile(real + "/steamapps/libraryfolders.vdf",
                        "\"libraryfolders\" { \"0\" { \"path\" \"" + real + "\" } }"));
  ASSERT_TRUE(writeFile(real + "/steamapps/appmanifest_9.acf", "\"AppState\" { \"name\" \"Moonrise\" \"installdir\" \"Moonrise\" }"));
  { std::FILE* f = std::fopen((real + "/steamapps/common/Moonrise/Moonrise.exe").c_str(), "wb"); std::fclose(f); }
  ScanRun run{systemStorePlaces(), {}};
  // Without these roots, the scanners that search them cannot add games from the machine running
  // the test.
  run.places.driveRoots.clear();
  run.places.xboxRoots.clear();
  const json all = scanAllLibraries(json::array(), run);
  // The main library is listed twice, as Steam's own folder and as entry 0, so the manifest is met
  // twice and the repeated path is dropped.
  EXPECT_EQ(all, json::array({{{"name", "Moonrise"}, {"path", real + "/steamapps/common/Moonrise/Moonrise.exe"},
                               {"source", "Steam"}}}));
}

TEST(SteamClientLinux, RunningFlagFromTheRegistryFile) {
  Home home;
  fs::create_directories(home.dir + "/.steam");
  ASSERT_TRUE(writeFile(home.dir + "/.steam/registry.vdf", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" {
    "Apps" { "440" { "Running" "1" } "570" { "Running" "0" } "620" { "Running" "ja" } "730" { "Running" "99999999999" } } } } } } })"));
  EXPECT_EQ(isSteamAppRunning("440"), 1);
  EXPECT_EQ(isSteamAppRunning("570"), 0);
  // The value "ja" is not a number, and 99999999999 in the next check does not fit into 32 bits.
  EXPECT_EQ(isSteamAppRunning("620"), 255);
  EXPECT_EQ(isSteamAppRunning("730"), 255);
  EXPECT_EQ(isSteamAppRunning("999"), 255);
  // Refused by isSteamAppId before the file is read, although 440 has an entry.
  EXPECT_EQ(isSteamAppRunning("../440"), 255);
}

}  // namespace

}  // namespace vxshell
