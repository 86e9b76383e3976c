// The store scanners and the library scan on the store trees that
// testdata/store_tree.py builds (VARNIX_STORE_TREE names its root, spelt as
// this platform spells paths).
#include "games/stores/scanners.h"
#include "games/stores/steamclient.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "games/stores/gameroots.h"

namespace vxshell {

using nlohmann::json;

namespace {

std::string treeRoot() {
  const char* r = std::getenv("VARNIX_STORE_TREE");
  return r ? r : "";
}

// A path below the tree's root, written with slashes here.
std::string at(const std::string& rel) {
  std::string p = joinPath(treeRoot(), rel);
  std::replace(p.begin(), p.end(), '/', kPathSeparator);
  return p;
}

// Windows paths compare without ASCII case (Steam's own spelling of its
// folder differs from the library list's in case only).
std::string comparable(std::string p) {
  if (kPathSeparator == '\\')
    for (char& c : p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return p;
}

using Found = std::vector<std::pair<std::string, std::string>>;  // (name, path)

// A scanner's entries, sorted: the order inside one folder listing is the
// file system's.
Found found(const json& entries, const std::string& source) {
  Found out;
  for (const json& e : entries) {
    EXPECT_EQ(e.size(), 3u) << e.dump();
    EXPECT_EQ(e.value("source", ""), source) << e.dump();
    out.emplace_back(e.value("name", ""), comparable(e.value("path", "")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Found expected(std::vector<std::pair<std::string, std::string>> list) {
  for (auto& [name, rel] : list) rel = comparable(at(rel));
  std::sort(list.begin(), list.end());
  return list;
}

class StoreTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(treeRoot().empty()) << "VARNIX_STORE_TREE not set";
    ASSERT_TRUE(dirExists(at("steam/steamapps")));
    run.places = systemStorePlaces();
    run.places.steamFolder = steamFolder();
    run.places.driveRoots = {at("drive")};
    run.places.xboxRoots = {at("drive")};
    run.places.epicManifests = at("epic/Manifests");
    run.places.userProfile = at("profile");
  }
  // On Windows Steam's folder comes from the registry value the tree's
  // builder set; elsewhere the tree's Steam folder is named directly.
  static std::string steamFolder() {
    const std::string registered = systemStorePlaces().steamFolder;
    return kPathSeparator == '\\' ? registered : at("steam");
  }
  bool skipped(const std::string& placeEnd) const {
    return std::any_of(run.skipped.begin(), run.skipped.end(), [&](const ScanSkip& s) {
      return s.place.size() >= placeEnd.size() && s.place.compare(s.place.size() - placeEnd.size(), placeEnd.size(), placeEnd) == 0;
    });
  }
  ScanRun run;
};

const std::vector<std::pair<std::string, std::string>> kMainSteam = {
    {"Star \"Pilot\" 2", "steam/steamapps/common/StarPilot2/starpilot2.exe"},
    {"Moonrise", "steam/steamapps/common/Moonrise/Moonrise.exe"},
    {"Back\\Slash", "steam/steamapps/common/BackSlash/BackSlash.exe"},
    {"Different Title", "steam/steamapps/common/Twin/DifferentTitle.exe"},
};

TEST_F(StoreTree, SteamReadsEveryLibraryOfTheListAndTheManifestsOfTheClient) {
  if (kPathSeparator == '\\') {
    EXPECT_EQ(run.places.steamFolder.substr(0, 2), "z:");  // as the client wrote it
  }
  // The main library is listed twice (its own folder and the list's entry 0).
  std::vector<std::pair<std::string, std::string>> all = kMainSteam;
  all.insert(all.end(), kMainSteam.begin(), kMainSteam.end());
  all.push_back({"Second Library", "lib2/steamapps/common/Second/Second.exe"});
  EXPECT_EQ(found(scanSteam(run), "Steam"), expected(all));
  // An install folder name that leaves the library is refused and named.
  // (once per listing of the main library).
  EXPECT_TRUE(skipped("appmanifest_106.acf"));
  EXPECT_EQ(run.skipped.size(), 2u);

  // The older list: numbered values without "path".
  run.places.steamFolder = at("steam_old");
  EXPECT_EQ(found(scanSteam(run), "Steam"), expected({{"Old Library", "lib3/steamapps/common/Old/Old.exe"}}));
  EXPECT_EQ(steamLibraryFolders(at("steam_old")),
            (std::vector<std::string>{joinPath(at("steam_old"), "steamapps"), joinPath(at("lib3"), "steamapps")}));

  run.places.steamFolder.clear();
  EXPECT_EQ(scanSteam(run), json::array());
  EXPECT_TRUE(steamLibraryFolders("").empty());
}

TEST_F(StoreTree, EpicSkipsAMistypedManifestAndAnswersTheRest) {
  EXPECT_EQ(found(scanEpic(run), "Epic"), expected({{"Cinder Road", "epic/Games/Cinder/Bin/Win64/Cinder.exe"},
                                                    {"Glass Tide", "epic/Games/GlassTide/GlassTide.exe"}}));
  ASSERT_EQ(run.skipped.size(), 1u);
  EXPECT_TRUE(skipped("C3.item"));
  EXPECT_EQ(run.skipped[0].source, "Epic");
  EXPECT_NE(run.skipped[0].reason.find("bIsApplication"), std::string::npos);
  run.places.epicManifests = at("epic/none");
  EXPECT_EQ(scanEpic(run), json::array());
}

TEST_F(StoreTree, InstallRootsAndXbox) {
  EXPECT_EQ(found(scanEa(run), "EA"),
            expected({{"Ember Saga", "drive/Program Files/EA Games/Ember Saga/EmberSaga.exe"},
                      {"Old Ember", "drive/Program Files (x86)/Origin Games/Old Ember/OldEmber.exe"}}));
  const json amazon = scanAmazon(run);
  EXPECT_EQ(found(amazon, "Amazon"), expected({{"Tidal", "drive/Amazon Games/Library/Tidal/Tidal.exe"},
                                               {"Harbor", "profile/Amazon Games/Library/Harbor/Harbor.exe"}}));
  ASSERT_EQ(amazon.size(), 2u);
  EXPECT_EQ(amazon[1]["name"], "Harbor");  // the profile's library comes after the drives'
  EXPECT_EQ(found(scanRiot(run), "Riot"), expected({{"Valor", "drive/Riot Games/Valor/Valor.exe"}}));
  // "Content" is searched where it exists, the game folder itself elsewhere.
  EXPECT_EQ(found(scanXbox(run), "Xbox"), expected({{"Skyward", "drive/XboxGames/Skyward/Content/Skyward.exe"},
                                                    {"NoContent", "drive/XboxGames/NoContent/NoContent.exe"}}));
  EXPECT_TRUE(run.skipped.empty());
}

TEST_F(StoreTree, LibraryScanKeepsTheFirstOfEveryPath) {
  const json folders = {at("folders"), at("folders"), at("steam/steamapps/common"), 5};
  const json all = scanAllLibraries(folders, run);
  std::vector<std::string> keys;
  for (const json& e : all) {
    std::string k = e.value("path", "");
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 0) << "twice: " << e.dump();
    keys.push_back(k);
  }
  auto sourceOf = [&](const std::string& rel) {
    for (const json& e : all)
      if (comparable(e.value("path", "")) == comparable(at(rel))) return e.value("source", "");
    return std::string("-");
  };
  // The store's entry beats the folder scan's for the same file.
  for (const auto& [name, rel] : kMainSteam) EXPECT_EQ(sourceOf(rel), "Steam") << rel;
  // Where the folder's name leads to another executable, both stay.
  EXPECT_EQ(sourceOf("steam/steamapps/common/Twin/Twin.exe"), "Ordner");
  EXPECT_EQ(sourceOf("steam/steamapps/common/Capital/Capital.exe"), "Ordner");
  EXPECT_EQ(sourceOf("folders/Indie One/IndieOne.exe"), "Ordner");
  EXPECT_EQ(sourceOf("epic/Games/Cinder/Bin/Win64/Cinder.exe"), "Epic");
  EXPECT_EQ(sourceOf("drive/XboxGames/NoContent/NoContent.exe"), "Xbox");
  // The stores come first, in their fixed order.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["source"], "Steam");
  EXPECT_EQ(all.back()["source"], "Ordner");

  // Folders that are not a list add nothing.
  ScanRun again{run.places, {}};
  const json storesOnly = scanAllLibraries(json(at("folders")), again);
  for (const json& e : storesOnly) EXPECT_NE(e["source"], "Ordner");
  EXPECT_EQ(storesOnly.size() + 3, all.size());  // Indie One, Twin.exe, Capital.exe

  // A folder that does not exist gives nothing, and no store installed gives [].
  ScanRun empty;
  empty.places.subkeys = [](RegistryRoot, const std::string&) { return std::vector<std::string>(); };
  EXPECT_EQ(scanAllLibraries(json::array({at("nowhere")}), empty), json::array());
}

}  // namespace

}  // namespace vxshell
