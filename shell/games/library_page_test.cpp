// The main page's library panel in a real WebKitGTK page (its own Xvfb when no
// display is set) over the shell's real channel table: the library of
// games.json, a scan with its result and the places it had to leave out, and
// the merged library saved back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "app/channels_host.h"
#include "app/testutil_webkit.h"
#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "host/appstate.h"
#include "host/guistate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void exe(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "MZ";
}

using testutil::runJs;

TEST(LibraryPage, ShowsTheLibraryScansAndSavesTheMergedLibrary) {
  // The test main has pointed the data, runtime and temporary folders into a
  // folder of their own; the home folder (where the stores are) follows here.
  const fs::path root = testutil::freshDir("library-page");
  setenv("HOME", (root / "home").c_str(), 1);
  // Steam with one game and a manifest whose install folder leaves the library.
  const fs::path steam = root / "home/.local/share/Steam/steamapps";
  writeText(steam / "appmanifest_1.acf", R"("AppState" { "name" "Moonrise <b>" "installdir" "Moonrise" })");
  writeText(steam / "appmanifest_2.acf", R"("AppState" { "name" "Weg" "installdir" "../.." })");
  exe(steam / "common/Moonrise/Moonrise.exe");
  // A folder of the player's, kept in the page's preferences.
  exe(root / "spiele/Indie/Indie.exe");
  const std::string data = appDataDir();
  writeText(fs::path(data) / "prefs.json", json{{"scanFolders", {(root / "spiele").string()}}, {"theme", "dunkel"}}.dump());
  writeText(fs::path(data) / "games.json", R"([{"name":"Alt","path":"/alt/Alt.exe","source":"Ordner","cover":"x"}])");

  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(testutil::waitForMainPage("document.querySelector('#library tbody')"));

  const json r = runJs(R"JS(
    const rows = () => [...document.querySelectorAll('#library tbody tr')].map(
        tr => [...tr.children].slice(0, 3).map(td => td.textContent));
    const before = rows();
    const folders = [...document.querySelectorAll('#library .folders li span')].map(s => s.textContent);
    document.querySelector('#library .bar button').click();
    const status = document.querySelector('#library .status');
    await until(() => /gefunden|fehlgeschlagen/.test(status.textContent), 30000);
    await sleep(300);
    return {before, folders, after: rows(), status: status.textContent,
            errors: [...document.querySelectorAll('#library .errors li')].map(li => li.textContent),
            bold: document.querySelectorAll('#library b').length};
  )JS", 60000);
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["before"], json::parse(R"([["Alt","Ordner","/alt/Alt.exe"]])"));
  EXPECT_EQ(r["folders"], json::array({(root / "spiele").string()}));
  const std::string moonrise = fs::canonical(steam / "common/Moonrise/Moonrise.exe").string();
  const std::string indie = (root / "spiele/Indie/Indie.exe").string();
  // The library, then what the scan added (a machine with store drives of its
  // own mounted may add more behind them).
  const json& after = r["after"];
  ASSERT_GE(after.size(), 3u) << r.dump();
  EXPECT_EQ(after[0], json::array({"Alt", "Ordner", "/alt/Alt.exe"}));
  auto row = [&](const json& wanted) { return std::find(after.begin(), after.end(), wanted) != after.end(); };
  EXPECT_TRUE(row(json::array({"Moonrise <b>", "Steam", moonrise}))) << r.dump();
  EXPECT_TRUE(row(json::array({"Indie", "Ordner", indie}))) << r.dump();
  EXPECT_EQ(r["bold"], 0);  // titles are text, never markup
  const std::string added = std::to_string(after.size() - 1);
  EXPECT_NE(r["status"].get<std::string>().find(added + " Spiele gefunden, " + added + " neu"), std::string::npos)
      << r.dump();
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
  EXPECT_NE(r["errors"][0].get<std::string>().find("appmanifest_2.acf"), std::string::npos);

  // The merged library went to games.json; the page's own keys stayed.
  const json saved = json::parse(readTextFile(joinPath(data, "games.json")), nullptr, false);
  ASSERT_TRUE(saved.is_array()) << readTextFile(joinPath(data, "games.json"));
  ASSERT_EQ(saved.size(), after.size());
  EXPECT_EQ(saved[0]["cover"], "x");
  EXPECT_NE(std::find(saved.begin(), saved.end(), json{{"name", "Moonrise <b>"}, {"path", moonrise}, {"source", "Steam"}}),
            saved.end());
  EXPECT_EQ(json::parse(readTextFile(joinPath(data, "prefs.json")))["theme"], "dunkel");

  display.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

}  // namespace vxshell
