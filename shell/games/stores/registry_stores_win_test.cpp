// The registry stores and Steam's registry values in the real registry (under
// Wine, the values that testdata/store_tree.py set with `wine reg add`).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "games/games.h"
#include "games/stores/registry.h"
#include "games/stores/scanners.h"
#include "games/stores/steamclient.h"

namespace vxshell {

using nlohmann::json;

namespace {

std::string at(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', '\\');
  const char* root = std::getenv("VARNIX_STORE_TREE");
  return joinPath(root ? root : "", rel);
}

std::vector<std::pair<std::string, std::string>> entries(const json& list, const char* source) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& e : list) {
    EXPECT_EQ(e.value("source", ""), source);
    out.emplace_back(e.value("name", ""), e.value("path", ""));
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(RegistryStores, EachStoreByItsRules) {
  ScanRun run{systemStorePlaces(), {}};
  // GOG: a bare "exe" inside "path"; the same game in both views once; no
  // name skipped; a missing "exe" falls back to the folder's choice.
  Pairs gog = entries(scanGog(run), "GOG");
  std::sort(gog.begin(), gog.end());
  EXPECT_EQ(gog, (Pairs{{"Nebula", at("gog/Nebula/nebula.exe")}, {"Quasar", at("gog/Quasar/bin/Quasar.exe")}}));
  // Ubisoft: the folder's own name behind a trailing slash.
  EXPECT_EQ(entries(scanUbisoft(run), "Ubisoft"), (Pairs{{"Far Horizon", at("ubi/Far Horizon/FarHorizon.exe")}}));
  // Rockstar: the launcher's own key is no game; one game under both bases once.
  EXPECT_EQ(entries(scanRockstar(run), "Rockstar"), (Pairs{{"Grand Race", at("rockstar/Grand Race/GrandRace.exe")}}));
  // Battle.net: Blizzard's games only, not the launcher or its agent.
  EXPECT_EQ(entries(scanBattleNet(run), "Battle.net"), (Pairs{{"Frost Arena", at("bnet/Frost Arena/Frost Arena.exe")}}));
  EXPECT_TRUE(run.skipped.empty());
}

TEST(RegistryStores, SteamValues) {
  EXPECT_EQ(steamInstallFolder().substr(0, 2), "z:");
  EXPECT_NE(steamInstallFolder().find('/'), std::string::npos);
  EXPECT_EQ(isSteamAppRunning("100"), 1);
  EXPECT_EQ(isSteamAppRunning("101"), 0);
  EXPECT_EQ(isSteamAppRunning("102"), 255);
  EXPECT_EQ(isSteamAppRunning("100\\..\\101"), 255);
  EXPECT_EQ(registryString(RegistryRoot::CurrentUser, "Software\\Valve\\Steam\\Apps\\100", "Running"), "");  // a DWORD
  EXPECT_TRUE(registrySubkeys(RegistryRoot::LocalMachine, "SOFTWARE\\VarnixNowhere").empty());
}

}  // namespace

}  // namespace vxshell
