// The choice of a game's main executable, on trees of sparse files.
#include "games/stores/mainexe.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/stores/gameroots.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {

// Sizes in the trees are multiples of this, far below the name bonuses of 1e9 and 1e12, so a name
// match decides before size does.
constexpr std::uint64_t MB = 1024 * 1024;

// `rel` is written with forward slashes on both platforms and is relative to the tree's root.
struct File {
  const char* rel;
  std::uint64_t size;
};

// Sparse files of the given sizes below a fresh folder.
std::string makeTree(const std::string& tag, const std::vector<File>& files) {
  const std::string root = testutil::freshDir(tag);
  for (const File& f : files) {
    const fs::path p = scanPath(root) / fs::path(scanPath(f.rel));
    // A file such as "a/b/c/deep3.exe" needs its parent folders first, since opening a stream does
    // not create them.
    fs::create_directories(p.parent_path());
    // The temporary stream creates an empty file and closes it at the end of the statement, before
    // resize_file sets the length without writing data.
    std::ofstream(p, std::ios::binary).flush();
    fs::resize_file(p, f.size);
  }
  return root;
}

// Turns a case's relative path into the form mainExecutableOf returns. An empty `rel` stays empty,
// so the expectation "no candidate" does not become the root folder.
std::string named(const std::string& root, std::string rel) {
  if (rel.empty()) return std::string();
  std::replace(rel.begin(), rel.end(), '/', kPathSeparator);
  return joinPath(root, rel);
}

// Each case isolates one rule of the choice. The title "Zzz" matches no stem in these trees, so in
// those cases size alone decides among the names that pass the filters.
TEST(MainExecutable, ChoosesByTitleThenSize) {
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* title;
    const char* chosen;  // "" for none
  };
  // In the launcher case the 90 MB "Launcher.exe" is excluded, and "launcher_game.exe" with 3 MB
  // beats "GameLauncher.exe" with 2 MB. In the crash handler case "EngineCrashHandler64.exe"
  // passes because no word begins at "Crash", but its 5 MB lose to the 10 MB of "Run.exe".
  const std::vector<Case> cases = {
      {"installers and redistributables only", {{"setup.exe", MB}, {"installer.exe", MB}, {"vc_redist.x64.exe", MB}}, "Game", ""},
      {"an uninstaller is never the game", {{"unins000.exe", 90 * MB}, {"uninstall.exe", 80 * MB}, {"Game_Uninstaller.exe", 70 * MB},
                                            {"Data.exe", MB}}, "Nothing Alike", "Data.exe"},
      {"uninstallers alone", {{"unins000.exe", MB}, {"Uninstall.exe", MB}}, "", ""},
      {"launcher words", {{"Launcher.exe", 90 * MB}, {"GameLauncher.exe", 2 * MB}, {"launcher_game.exe", 3 * MB}}, "Zzz",
       "launcher_game.exe"},
      {"a crash handler joined to an engine name counts, the larger game wins",
       {{"EngineCrashHandler64.exe", 5 * MB}, {"Run.exe", 10 * MB}, {"Crash Handler.exe", 90 * MB}}, "Zzz", "Run.exe"},
      {"excluded folders are not entered, Supporters is",
       {{"Redist/big.exe", 90 * MB}, {"_CommonRedist/big.exe", 90 * MB}, {"Support Files/big.exe", 90 * MB},
        {"Supporters/fan.exe", 2 * MB}, {"small.exe", MB}}, "Zzz", "Supporters/fan.exe"},
      {"two levels of subfolders, not three", {{"a/b/deep2.exe", MB}, {"a/b/c/deep3.exe", 90 * MB}}, "Zzz", "a/b/deep2.exe"},
      {"exact title beats size", {{"sp2.exe", 20 * MB}, {"starpilot2.exe", MB}}, "Star Pilot 2", "starpilot2.exe"},
      {"containment beats size", {{"starpilot2.exe", MB}, {"engine.exe", 30 * MB}}, "Star Pilot", "starpilot2.exe"},
      {"exact beats containment", {{"StarPilotEditor.exe", 30 * MB}, {"Star-Pilot.EXE", MB}}, "Star Pilot", "Star-Pilot.EXE"},
      {"a title of non-ASCII letters matches stems without a key",
       {{"\xCE\xA9.exe", MB}, {"other.exe", 30 * MB}}, "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", "\xCE\xA9.exe"},
      {"\".exe\" alone is no candidate", {{".exe", 90 * MB}, {"x.exe", MB}}, "Zzz", "x.exe"},
      {"other extensions are not candidates", {{"game.dll", 90 * MB}, {"game.exe.bak", 90 * MB}, {"play.exe", MB}}, "Zzz",
       "play.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = makeTree("mainexe", c.files);
    EXPECT_EQ(mainExecutableOf(root, c.title), named(root, c.chosen));
    // The cases share one tag, so each removes its tree before the next is built.
    fs::remove_all(scanPath(root));
  }
}

// The folder name "Moonrise" acts as the title: the 1 MB "Moonrise.exe" gains 1e12 and beats the
// 90 MB "Big.exe".
TEST(MainExecutable, EmptyTitleStandsForTheFolderName) {
  const std::string parent = makeTree("mainexe", {{"Moonrise/Moonrise.exe", MB}, {"Moonrise/Big.exe", 90 * MB}});
  const std::string folder = joinPath(parent, "Moonrise");
  EXPECT_EQ(mainExecutableOf(folder, ""), joinPath(folder, "Moonrise.exe"));
  // A trailing separator must not turn the title into an empty name.
  EXPECT_EQ(mainExecutableOf(folder + kPathSeparator, ""), joinPath(folder, "Moonrise.exe"));
  // A folder that cannot be opened gives no candidates and no exception.
  EXPECT_EQ(mainExecutableOf(joinPath(parent, "missing"), "Moonrise"), "");
  fs::remove_all(scanPath(parent));
}

// Three files of equal size and no name match all score 1,048,576, so the strict comparison keeps
// the first one collected.
TEST(MainExecutable, EqualScoresKeepTheFirstInCollectionOrder) {
  const std::string root = makeTree("mainexe", {{"one.exe", MB}, {"two.exe", MB}, {"sub/three.exe", MB}});
  std::vector<ExeCandidate> found;
  // Listing order is up to the file system, so the expected file is taken from a search of the
  // same unchanged tree instead of being named here.
  findExecutables(scanPath(root), 0, found);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(mainExecutableOf(root, "Zzz"), platformSeparators(scanText(found[0].path)));
  fs::remove_all(scanPath(root));
}

TEST(TitleKey, KeepsAsciiLettersAndDigitsLowerCased) {
  EXPECT_EQ(titleKey("Star Pilot 2"), "starpilot2");
  // Both bytes of "Ä" and all three of the trademark sign are dropped, as are spaces and
  // punctuation, which leaves "rger" of the first word.
  EXPECT_EQ(titleKey("  Ärger-Spiel: Teil\xE2\x84\xA2 III "), "rgerspielteiliii");
  EXPECT_EQ(titleKey("\xCE\xA9\xCE\xBC"), "");
}

}  // namespace

}  // namespace vxshell
