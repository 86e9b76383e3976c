// The library panel's art in a real WebKitGTK page (its own Xvfb when no
// display is set) over the shell's real channel table, with every web service
// on the stand-in: a chosen game gets its cover and hero stored in the media
// folder and shown, its store information, an image picked from a
// SteamGridDB search replaces its cover and one from the Steam search its hero,
// and a web address of the player's is offered only when it holds an image. VARNIX_PAGE_SNAPSHOT may name a PNG
// file that receives a picture of the page at the end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "app/testutil_webkit.h"
#include "host/webview/webhost_linux.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "games/web/webstores_testutil.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testutil::runJs;

// The snapshot call is asynchronous, so this function turns the default main context until the
// callback has run. That wait also keeps the stack variable behind the callback's data pointer
// alive: returning earlier would let the callback write into a dead frame.
void snapshot(const char* file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  // The region is the whole document, so parts scrolled out of view are in the picture too.
  webkit_web_view_get_snapshot(
      mainWebKitView(), WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // No error is asked for here, so a failed snapshot shows only as a null surface; the done
        // flag is set either way and the loop ends.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        s->done = true;
      },
      &shot);
  while (!shot.done) g_main_context_iteration(nullptr, TRUE);
  // Without a surface no file is written and the test goes on. The finish call hands the surface
  // over to the caller, which has to release it after writing.
  if (shot.surface) {
    cairo_surface_write_to_png(shot.surface, file);
    cairo_surface_destroy(shot.surface);
  }
}

// One game goes through four steps that build on each other: automatic art, a picked cover, a
// picked hero, a typed address. Later steps compare with what earlier ones saved, so their order
// matters.
TEST(ArtPage, ChosenGameShowsItsArtAndInformationAndTakesAPickedImage) {
  testutil::WebStores stores;
  if (!std::getenv("VARNIX_WEBSTORES_STATE")) GTEST_SKIP() << "VARNIX_WEBSTORES_STATE not set: no stand-in";
  ASSERT_TRUE(stores.open());
  stores.reset();
  // SteamGridDB has two grids but no hero for this game, so the hero can only come from Steam. The
  // release date is a full German date, from which the page is expected to show just the year.
  stores.setCatalogue(json::parse(R"({
    "sgdbKey": "k-page",
    "steam": [{"id": 1001, "name": "Sky Harbor Infinite", "type": 0, "releaseDate": "14. März 2021",
               "genres": ["Action", "Abenteuer"], "developers": ["Harbor Works"],
               "short": "Ein Luftschiff, ein Hafen, keine Landkarte.",
               "assets": {"cover": "cover-big.jpg", "hero": "hero-big.jpg"}, "cdn": {}}],
    "sgdb": [{"id": 5001, "name": "Sky Harbor Infinite", "grids": ["grid-1500.png", "grid-1500.webp"],
              "heroes": []}]
  })"));

  const std::string data = appDataDir();
  // The key has to equal the catalogue's sgdbKey and be stored before the search, because the
  // search-sgdb channel returns an empty list when the setting is empty.
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s["steamGridDbKey"] = "k-page"; }));
  // The entry starts without cover, hero or steamAppId, so whatever the later checks find in those
  // fields was saved during this test.
  ASSERT_TRUE(writeFile(joinPath(data, "games.json"),
                        R"([{"name":"Sky Harbor Infinite","path":"/spiele/sky/Sky.exe","source":"Steam"}])"));

  testutil::VirtualDisplay display;
  // The screen is larger than the 1280 by 960 window opened below, so the window fits on it whole.
  ASSERT_TRUE(display.start("1400x1000x24", false)) << "Xvfb did not start";
  StartGeometry g;
  g.width = 1280;
  g.height = 960;
  ASSERT_TRUE(testutil::openMainPageForTest(g));
  // The first script clicks this row without looking whether it exists, so the row has to be there
  // before the script runs.
  ASSERT_TRUE(testutil::waitForMainPage("document.querySelector('#library tbody tr')"));

  // Choosing the game stores its cover and hero from the Steam store and
  // shows them with the store's information.
  const json shown = runJs(R"JS(
    document.querySelector('#library tbody tr').click();
    const view = document.querySelector('#library .art');
    const loaded = (img) => img && img.complete && img.naturalWidth > 0 && /media\.varnix/.test(img.src);
    await until(() => loaded(view.querySelector('img.cover')) && loaded(view.querySelector('img.hero')) &&
                      view.querySelector('.facts').textContent && loaded(document.querySelector('#library img.thumb')),
                30000);
    return {cover: view.querySelector('img.cover').src, coverWidth: view.querySelector('img.cover').naturalWidth,
            hero: view.querySelector('img.hero').src, heroWidth: view.querySelector('img.hero').naturalWidth,
            thumb: loaded(document.querySelector('#library img.thumb')),
            facts: view.querySelector('.facts').textContent, about: view.querySelector('.about').textContent};
  )JS", 60000);
  // The checks below index a const json, which is undefined for a missing key, so a script that
  // failed has to end the test here.
  ASSERT_FALSE(shown.contains("jsError")) << shown.dump();
  // naturalWidth is the pixel width of the image file itself, whatever size the page's layout
  // gives it.
  EXPECT_EQ(shown["coverWidth"], 300) << shown.dump();
  EXPECT_EQ(shown["heroWidth"], 960) << shown.dump();
  EXPECT_EQ(shown["thumb"], true);
  EXPECT_EQ(shown["facts"], "2021 · Action, Abenteuer · Harbor Works");
  EXPECT_EQ(shown["about"], "Ein Luftschiff, ein Hafen, keine Landkarte.");
  // With exceptions switched off, unreadable text gives a discarded value, which is no array; the
  // next check then fails and prints the file's text.
  json saved = json::parse(readTextFile(joinPath(data, "games.json")), nullptr, false);
  ASSERT_TRUE(saved.is_array() && saved.size() == 1u) << readTextFile(joinPath(data, "games.json"));
  const std::string cover = saved[0].value("cover", "");
  // A reverse search limited to position 0 can match only at the start, so this asks whether the
  // name begins with "g".
  EXPECT_EQ(cover.rfind("g", 0), 0u) << saved.dump();
  EXPECT_NE(cover.find("-cover-"), std::string::npos);
  // The saved value is a file name relative to the media folder, not a path or a data URL.
  EXPECT_EQ(readTextFile(joinPath(joinPath(data, "media"), cover)).size(), 11768u);
  EXPECT_NE(saved[0].value("hero", "").find("-hero-"), std::string::npos);

  // A SteamGridDB search offers its two images; the PNG picked becomes the cover.
  const json picked = runJs(R"JS(
    const view = document.querySelector('#library .art');
    view.querySelector('button[data-channel="search-sgdb"]').click();
    await until(() => view.querySelectorAll('.found figure').length === 2, 30000);
    const captions = [...view.querySelectorAll('.found figcaption')].map(f => f.textContent);
    const before = view.querySelector('img.cover').src;
    view.querySelector('.found figure img').click();
    await until(() => view.querySelector('img.cover').src !== before && view.querySelector('img.cover').complete,
                30000);
    return {captions, note: view.querySelector('.note').textContent,
            cover: view.querySelector('img.cover').src, width: view.querySelector('img.cover').naturalWidth};
  )JS", 60000);
  ASSERT_FALSE(picked.contains("jsError")) << picked.dump();
  // Both captions are equal because they carry the source and the game's name, and both images
  // belong to the same game.
  EXPECT_EQ(picked["captions"], json::parse(R"(["SteamGridDB: Sky Harbor Infinite", "SteamGridDB: Sky Harbor Infinite"])"));
  EXPECT_EQ(picked["note"], "Cover übernommen.");
  // The first cover was 300 pixels wide, so a width of 60 shows that the picked image is the one
  // displayed.
  EXPECT_EQ(picked["width"], 60);
  saved = json::parse(readTextFile(joinPath(data, "games.json")), nullptr, false);
  const std::string newCover = saved[0].value("cover", "");
  // The script clicks the first figure, and the catalogue lists the PNG before the WebP.
  EXPECT_NE(newCover.find(".png"), std::string::npos) << saved.dump();
  EXPECT_EQ(readTextFile(joinPath(joinPath(data, "media"), newCover)).size(), 1500u);

  // A hero picked from the Steam search replaces the hero and keeps its app id.
  const json hero = runJs(R"JS(
    const view = document.querySelector('#library .art');
    view.querySelector('select').value = 'hero';
    view.querySelector('button[data-channel="search-steam"]').click();
    await until(() => view.querySelectorAll('.found figure.wide').length === 1, 30000);
    const caption = view.querySelector('.found figcaption').textContent;
    const before = view.querySelector('img.hero').src;
    view.querySelector('.found figure img').click();
    await until(() => view.querySelector('img.hero').src !== before && view.querySelector('img.hero').complete, 30000);
    return {caption, note: view.querySelector('.note').textContent, width: view.querySelector('img.hero').naturalWidth};
  )JS", 60000);
  ASSERT_FALSE(hero.contains("jsError")) << hero.dump();
  EXPECT_EQ(hero["caption"], "Steam: Sky Harbor Infinite");
  EXPECT_EQ(hero["note"], "Hero-Bild übernommen.");
  // The width equals that of the first hero, so it cannot prove a replacement; the script's wait
  // for a changed image address does that.
  EXPECT_EQ(hero["width"], 960);
  saved = json::parse(readTextFile(joinPath(data, "games.json")), nullptr, false);
  EXPECT_EQ(saved[0].value("steamAppId", ""), "1001") << saved.dump();
  // Taking a hero must leave the cover picked in the previous step untouched.
  EXPECT_EQ(saved[0].value("cover", ""), newCover);

  // A web address of the player's: an image is offered, anything else is not.
  const std::string address = stores.base(WebService::SteamGridDb) + "/img/page-1001.png";
  // The note is emptied before each click, otherwise the wait would match the text left by the
  // previous address. The pattern covers both outcomes, so a refusal ends the wait as well.
  const std::string webScript = R"JS(
    const view = document.querySelector('#library .art');
    const input = view.querySelector('input[aria-label="Bildadresse"]');
    const load = async (address) => {
      input.value = address;
      view.querySelector('.note').textContent = '';
      input.nextSibling.click();
      await until(() => /anklicken|kein Bild/.test(view.querySelector('.note').textContent), 30000);
      return {note: view.querySelector('.note').textContent,
              captions: [...view.querySelectorAll('.found figcaption')].map(f => f.textContent)};
    };
    return {good: await load(ADDRESS), upper: await load(ADDRESS.replace('http://', 'HTTP://'))};
  )JS";
  // Dumping the address as JSON yields a quoted, escaped literal that is valid in JavaScript. The
  // match is case-sensitive and replaces both placeholders, leaving the script's own variable
  // "address" alone.
  const json web = runJs(std::regex_replace(webScript, std::regex("ADDRESS"), json(address).dump()), 60000);
  ASSERT_FALSE(web.contains("jsError")) << web.dump();
  EXPECT_EQ(web["good"]["note"], "Zum Übernehmen anklicken.");
  // Exactly one caption means that the figure from the Steam search before it is gone.
  EXPECT_EQ(web["good"]["captions"], json::array({"Web: " + address}));
  EXPECT_EQ(web["upper"]["note"], "Unter dieser Adresse ist kein Bild.");
  // The lower-case address ran first and left one figure, so an empty list shows that a refusal
  // also clears the earlier offer.
  EXPECT_EQ(web["upper"]["captions"], json::array());

  // The picture has to be taken while the display is still running, and it shows the state after
  // the refused address.
  if (const char* file = std::getenv("VARNIX_PAGE_SNAPSHOT")) snapshot(file);
  display.stop();
}

}  // namespace

}  // namespace vxshell
