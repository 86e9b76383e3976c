// The library panel starts a game in a real WebKitGTK page (its own Xvfb) over
// the shell's channel table and timers: the row shows the game running, then
// the play time of the session once the game has quit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/channels_host.h"
#include "app/testutil_webkit.h"
#include "base/fileutil.h"
#include "base/testing/testutil_x11.h"
#include "games/launch/launch_testutil.h"
#include "host/appstate.h"
#include "host/guistate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testutil::runJs;

TEST(LibraryLaunchPage, StartsAGameShowsItRunningAndThenItsPlayTime) {
  // The test's main has pointed the data and runtime folders into a folder of its own.
  const fs::path root = testutil::freshDir("launch-page");
  setenv("VARNIX_STANDIN_SECONDS", "7", 1);  // the watcher first looks after 4 s
  const std::string game = copyStandin((root / "games/Page Game").string(), "PageGame.exe");
  const std::string data = appDataDir();
  fs::create_directories(data);
  ASSERT_TRUE(writeFile(joinPath(data, "games.json"),
                        json::array({{{"name", "Page Game"}, {"path", game}, {"source", "Ordner"}}}).dump()));
  ASSERT_TRUE(writeFile(joinPath(data, "prefs.json"), json{{"theme", "dunkel"}}.dump()));

  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(testutil::waitForMainPage("document.querySelector('#library td.launch button')"));

  const json r = runJs(R"JS(
    const row = document.querySelector('#library tbody tr');
    const state = () => row.querySelector('td.launch .state').textContent;
    const time = () => row.querySelector('td.playtime').textContent;
    const before = time();
    row.querySelector('td.launch button').click();
    await until(() => state() === 'läuft', 20000);
    const seen = state();
    const disabledWhileRunning = row.querySelector('td.launch button').disabled;
    await until(() => time() !== '–', 30000);
    return {before, seen, disabledWhileRunning, after: time(), stateAfter: state(),
            enabledAfter: !row.querySelector('td.launch button').disabled};
  )JS", 60000);
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["before"], "–");
  EXPECT_EQ(r["seen"], "läuft");
  EXPECT_EQ(r["disabledWhileRunning"], true);
  EXPECT_NE(r["after"].get<std::string>().find(" s"), std::string::npos) << r.dump();
  EXPECT_EQ(r["stateAfter"], "");
  EXPECT_EQ(r["enabledAfter"], true);
  // The session went into the page's preferences beside its other keys.
  const json prefs = json::parse(readTextFile(joinPath(data, "prefs.json")), nullptr, false);
  EXPECT_EQ(prefs["theme"], "dunkel");
  ASSERT_TRUE(prefs["playTimes"][game].is_number()) << prefs.dump();
  EXPECT_GT(prefs["playTimes"][game].get<long long>(), 0);

  display.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

}  // namespace vxshell
