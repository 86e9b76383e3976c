// The art channels against tools/webstores/webstores.py, which a CTest fixture
// starts with the ffmpeg-made test images of testdata/make_images.py beside
// its catalogue. Every service address points at the stand-in; each test
// gives it a catalogue of its own and counts the requests that it recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "games/art/art.h"
#include "games/art/images.h"
#include "games/web/webservices.h"
#include "games/web/webstores_testutil.h"
#include "host/channels.h"

namespace vxshell {

namespace {

using nlohmann::json;
using WS = WebService;

const char* const kKey = "k-art-9f3b";

std::string image(const std::string& name) {
  const char* dir = std::getenv("VARNIX_ART_IMAGES");
  return dir ? readTextFile(joinPath(dir, name)) : std::string();
}

json A(std::initializer_list<json> items) { return json(items); }

class ArtWeb : public testutil::WebStoresTest {
 protected:
  void SetUp() override {
    WebStoresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<ChannelRecord> records(artChannels().begin(), artChannels().end());
    ASSERT_TRUE(installChannels(records));
    resetSettingsStateForTests();
  }

  // A stand-in with no requests recorded yet that answers from this catalogue.
  void fresh(const json& catalogue) {
    stores.reset();
    stores.setCatalogue(catalogue);
  }
  // The paths that reached one service, in order.
  std::vector<std::string> paths(WS s) const {
    std::vector<std::string> out;
    for (const json& r : stores.requests(s)) out.push_back(r["path"].get<std::string>());
    return out;
  }
  std::size_t count(WS s) const { return stores.requests(s).size(); }
  std::size_t total() const {
    std::size_t n = 0;
    for (WS s : {WS::SteamStore, WS::SteamApi, WS::SteamAssets, WS::SteamArt, WS::MsStore, WS::SteamGridDb})
      n += count(s);
    return n;
  }
  std::string hostPort(WS s) const { return stores.base(s).substr(7); }

  static void storeKey(const std::string& key) {
    ASSERT_TRUE(updateSettings([&](AppSettings& st) { st["steamGridDbKey"] = key; }));
  }

  testutil::IsolatedFolders folders_{"art-web"};
};

using Paths = std::vector<std::string>;

json steamApp(int id, const std::string& name, const std::string& cover, const std::string& hero = "", int type = 0) {
  json app = {{"id", id}, {"name", name}, {"type", type}, {"assets", json::object()}, {"cdn", json::object()}};
  if (!cover.empty()) app["assets"]["cover"] = cover;
  if (!hero.empty()) app["assets"]["hero"] = hero;
  return app;
}

// ---------------------------------------------------------------- one game

TEST_F(ArtWeb, CoversAndHeroesTakeJpegOfMoreThan5000BytesOnly) {
  struct Case {
    const char* file;
    bool accepted;
  };
  for (const Case& c : {Case{"cover-5000.jpg", false}, Case{"cover-5001.jpg", true}, Case{"cover-5001.png", false}}) {
    SCOPED_TRACE(c.file);
    json app = steamApp(1001, "Sky Harbor Infinite", c.file, c.file);
    app["cdn"] = {{"cover", c.file}, {"hero", c.file}};
    fresh({{"steam", {app}}});
    const json cover = dispatchChannel("fetch-cover", A({"Sky Harbor Infinite", "1001"}));
    const json hero = dispatchChannel("fetch-hero", A({"Sky Harbor Infinite", "1001"}));
    EXPECT_EQ(count(WS::SteamApi), 2u);
    EXPECT_EQ(count(WS::SteamStore) + count(WS::MsStore), 0u);  // an app id was given
    const std::string coverPath = "/store_item_assets/steam/apps/1001/library_600x900.jpg";
    const std::string heroPath = "/store_item_assets/steam/apps/1001/library_hero.jpg";
    if (c.accepted) {
      EXPECT_EQ(cover, imageDataUrl("image/jpeg", image(c.file)));
      EXPECT_EQ(hero, cover);
      // The store item's own address answers first.
      EXPECT_EQ(paths(WS::SteamAssets), (Paths{coverPath, heroPath}));
      EXPECT_EQ(count(WS::SteamArt), 0u);
    } else {
      EXPECT_TRUE(cover.is_null());
      EXPECT_TRUE(hero.is_null());
      // The item's address, the same library form without its query, then
      // the artwork host's form.
      EXPECT_EQ(paths(WS::SteamAssets), (Paths{coverPath, coverPath, heroPath, heroPath}));
      EXPECT_EQ(paths(WS::SteamArt), (Paths{"/steam/apps/1001/library_600x900.jpg", "/steam/apps/1001/library_hero.jpg"}));
    }
  }
}

TEST_F(ArtWeb, CoverFallsBackToTheMicrosoftStoreOnlyWithoutAnAppId) {
  const json catalogue = {
      {"steam", {steamApp(2001, "Lantern Keep", "")}},
      {"msstore", {{{"title", "Lantern Keep"}, {"images", {{{"type", "Poster"}, {"file", "cover-big.jpg"}}}}}}}};
  const json poster = imageDataUrl("image/jpeg", image("cover-big.jpg"));
  // No app id: Steam's search finds the game, its images are missing, the
  // Microsoft Store's poster (the sized address first) is the cover. An app
  // id that is a number counts as none.
  for (const json& args : {A({"Lantern Keep"}), A({"Lantern Keep", 2001})}) {
    SCOPED_TRACE(args.dump());
    fresh(catalogue);
    EXPECT_EQ(dispatchChannel("fetch-cover", args), poster);
    EXPECT_EQ(paths(WS::SteamStore), (Paths{"/api/storesearch/"}));
    EXPECT_EQ(paths(WS::SteamAssets), (Paths{"/store_item_assets/steam/apps/2001/library_600x900.jpg"}));
    EXPECT_EQ(paths(WS::SteamArt), (Paths{"/steam/apps/2001/library_600x900.jpg"}));
    const json ms = stores.requests(WS::MsStore);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0]["path"], "/v9.0/search");
    EXPECT_EQ(ms[1]["path"], "/images/cover-big.jpg");
    EXPECT_EQ(ms[1]["query"], (json{{"w", "600"}, {"h", "900"}, {"format", "jpg"}}));
  }

  // With an app id given, a cover that Steam lacks stays missing.
  fresh(catalogue);
  EXPECT_TRUE(dispatchChannel("fetch-cover", A({"Lantern Keep", "2001"})).is_null());
  EXPECT_EQ(count(WS::MsStore) + count(WS::SteamStore), 0u);

  // Heroes have no fallback.
  fresh(catalogue);
  EXPECT_TRUE(dispatchChannel("fetch-hero", A({"Lantern Keep"})).is_null());
  EXPECT_EQ(count(WS::MsStore), 0u);

  // An app id that is not all digits asks nobody.
  fresh(catalogue);
  for (const char* id : {"20a1", "../1", "1 ", "-1", "1/../2"}) {
    EXPECT_TRUE(dispatchChannel("fetch-cover", A({"Lantern Keep", id})).is_null()) << id;
    EXPECT_TRUE(dispatchChannel("fetch-hero", A({"Lantern Keep", id})).is_null()) << id;
  }
  EXPECT_EQ(total(), 0u);
}

TEST_F(ArtWeb, ImageAddressesOfThePage) {
  fresh(json::object());
  const std::string img = stores.base(WS::SteamGridDb) + "/img/";
  // PNG and JPEG of more than 1000 bytes pass; WebP and 1000 bytes do not.
  EXPECT_EQ(dispatchChannel("fetch-image-url", A({img + "cover-5001.png"})),
            imageDataUrl("image/png", image("cover-5001.png")));
  EXPECT_EQ(dispatchChannel("fetch-image-url", A({img + "page-1001.png"})),
            imageDataUrl("image/png", image("page-1001.png")));
  EXPECT_EQ(dispatchChannel("fetch-image-url", A({img + "page-1001.jpg"})),
            imageDataUrl("image/jpeg", image("page-1001.jpg")));
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({img + "page-1000.jpg"})).is_null());
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({img + "page-1001.webp"})).is_null());
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({img + "missing.png"})).is_null());
  EXPECT_EQ(count(WS::SteamGridDb), 6u);

  // An image of up to kMaxImageAnswer bytes is taken; one byte more ends the
  // download and counts as no image.
  for (const auto& [name, size] : {std::pair{"limit", kMaxImageAnswer}, std::pair{"over", kMaxImageAnswer + 1}})
    stores.addRule({{"service", "sgdb"}, {"path", std::string("/big/") + name + ".jpg"},
                    {"image", {{"format", "jpeg"}, {"size", size}}}});
  const std::string big = stores.base(WS::SteamGridDb) + "/big/";
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({big + "limit.jpg"})).is_string());
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({big + "over.jpg"})).is_null());

  // Nothing but http:// and https:// in lower case is fetched at all.
  fresh(json::object());
  const std::string hp = hostPort(WS::SteamGridDb);
  for (const std::string& address :
       {"HTTP://" + hp + "/img/cover-5001.png", "Https://" + hp + "/img/cover-5001.png", std::string("file:///etc/passwd"),
        "file://" + hp + "/img/cover-5001.png", " " + img + "cover-5001.png", "//" + hp + "/img/cover-5001.png",
        std::string("javascript:alert(1)"), std::string("")}) {
    EXPECT_TRUE(dispatchChannel("fetch-image-url", A({address})).is_null()) << address;
  }
  EXPECT_TRUE(dispatchChannel("fetch-image-url", A({42})).is_null());
  EXPECT_EQ(total(), 0u);
}

// ---------------------------------------------------------------- searches

TEST_F(ArtWeb, SteamSearchTakesTwelveHitsAndLeavesOutAddOns) {
  // A hit whose title is too long to match comes first; among the twenty
  // matches every fifth is an add-on.
  json apps = {steamApp(3100, "Star Lane Chronicles Collection", "cover-big.jpg")};
  for (int i = 1; i <= 20; ++i)
    apps.push_back(steamApp(3000 + i, "Star Lane " + std::to_string(i), "cover-big.jpg", "", i % 5 == 0 ? 4 : 0));
  fresh({{"steam", apps}});
  const json found = dispatchChannel("search-steam", A({"Star Lane"}));
  ASSERT_TRUE(found.is_array());
  std::vector<std::string> ids;
  for (const json& c : found) {
    ids.push_back(c["appId"].get<std::string>());
    EXPECT_EQ(c["source"], "Steam");
    EXPECT_EQ(c["cover"], imageDataUrl("image/jpeg", image("cover-big.jpg")));
  }
  EXPECT_EQ(ids, (Paths{"3001", "3002", "3003", "3004", "3006", "3007", "3008", "3009", "3011", "3012"}));
  EXPECT_EQ(found[0]["name"], "Star Lane 1");
  // One search, one browse call for the first 12 matches, one image each.
  EXPECT_EQ(count(WS::SteamStore), 1u);
  const json browse = stores.requests(WS::SteamApi);
  ASSERT_EQ(browse.size(), 1u);
  const json asked = json::parse(browse[0]["query"]["input_json"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(asked.is_object());
  ASSERT_EQ(asked["ids"].size(), 12u);
  EXPECT_EQ(asked["ids"][0], (json{{"appid", 3001}}));
  EXPECT_EQ(asked["ids"][11], (json{{"appid", 3012}}));
  EXPECT_EQ(count(WS::SteamAssets), 10u);
  EXPECT_EQ(count(WS::SteamArt), 0u);

  // A term without letters or digits matches nothing and asks nobody.
  fresh({{"steam", apps}});
  EXPECT_EQ(dispatchChannel("search-steam", A({"\xE2\x84\xA2 !"})), json::array());
  EXPECT_EQ(dispatchChannel("search-msstore", A({""})), json::array());
  EXPECT_EQ(total(), 0u);
}

TEST_F(ArtWeb, SteamHeroSearchTriesTheStoreHostOnlyAndDropsRepeats) {
  json artOnly = steamApp(4004, "Dune Racer 4", "");
  artOnly["cdn"] = {{"hero", "hero-big.jpg"}};
  fresh({{"steam",
          {steamApp(4001, "Dune Racer", "", "hero-big.jpg"), steamApp(4002, "Dune Racer 2", "", "hero-big.jpg"),
           steamApp(4003, "Dune Racer 3", "", "hero-other.jpg"), artOnly}}});
  const json found = dispatchChannel("search-steam", A({"Dune Racer", "hero"}));
  ASSERT_EQ(found.size(), 2u) << found.dump().substr(0, 300);
  EXPECT_EQ(found[0]["appId"], "4001");
  EXPECT_EQ(found[0]["cover"], imageDataUrl("image/jpeg", image("hero-big.jpg")));
  EXPECT_EQ(found[1]["appId"], "4003");
  EXPECT_EQ(found[1]["cover"], imageDataUrl("image/jpeg", image("hero-other.jpg")));
  // 4001 to 4003 answer their item's address; 4004 has none and misses the
  // library form. Its hero on the artwork host is never asked for.
  EXPECT_EQ(paths(WS::SteamAssets).back(), "/store_item_assets/steam/apps/4004/library_hero.jpg");
  EXPECT_EQ(count(WS::SteamAssets), 4u);
  EXPECT_EQ(count(WS::SteamArt), 0u);
}

TEST_F(ArtWeb, MicrosoftStoreSearchCountsFailedDownloadsTowardsFour) {
  json entries = json::array();
  for (int i = 1; i <= 5; ++i) {
    const std::string file = i == 5 ? "cover-big.jpg" : "gone-" + std::to_string(i) + ".jpg";
    entries.push_back({{"title", "Lantern Keep " + std::to_string(i)}, {"images", {{{"type", "Poster"}, {"file", file}}}}});
  }
  fresh({{"msstore", entries}});
  EXPECT_EQ(dispatchChannel("search-msstore", A({"Lantern Keep"})), json::array());
  // The search, then the sized and the plain address of each of four hits.
  EXPECT_EQ(count(WS::MsStore), 1u + 8u);

  fresh({{"msstore", entries}});
  EXPECT_EQ(dispatchChannel("search-msstore", A({"Lantern Keep", "hero"})), json::array());
  EXPECT_EQ(total(), 0u);

  entries[1]["images"][0]["file"] = "cover-big.jpg";
  fresh({{"msstore", entries}});
  const json found = dispatchChannel("search-msstore", A({"Lantern Keep", 7}));
  EXPECT_EQ(found, json::array({{{"source", "Microsoft Store"}, {"name", "Lantern Keep 2"},
                                 {"cover", imageDataUrl("image/jpeg", image("cover-big.jpg"))}}}));
}

TEST_F(ArtWeb, SteamGridDbNeedsTheKeyAndKeepsItOutOfEverything) {
  const json grids = {"grid-1499.webp", "grid-1500.webp", "grid-1500.png", "grid-1500.jpg", "cover-5001.png",
                      "cover-big.jpg"};
  const json catalogue = {
      {"sgdbKey", kKey},
      {"sgdb", {{{"id", 7001}, {"name", "Iron Tide 2"}, {"grids", grids}, {"heroes", {"hero-big.jpg"}}},
                {{"id", 7002}, {"name", "IRON-TIDE 2"}, {"grids", grids}, {"heroes", json::array()}},
                {{"id", 7003}, {"name", "Iron Tide 2 HD"}, {"grids", grids}, {"heroes", {"hero-other.jpg"}}}}}};
  // No key: no request.
  fresh(catalogue);
  EXPECT_EQ(dispatchChannel("search-sgdb", A({"Iron Tide 2"})), json::array());
  storeKey("");
  EXPECT_EQ(dispatchChannel("search-sgdb", A({"Iron Tide 2"})), json::array());
  EXPECT_EQ(total(), 0u);

  // With the key: the first two of three matching games, at most 8 images in
  // all; the WebP of 1499 bytes is refused. A kind that is no string asks for
  // covers.
  storeKey(kKey);
  const json found = dispatchChannel("search-sgdb", A({"Iron Tide 2", 1}));
  ASSERT_EQ(found.size(), 8u);
  std::vector<std::string> types;
  for (const json& c : found) {
    EXPECT_EQ(c["source"], "SteamGridDB");
    const std::string url = c["cover"].get<std::string>();
    types.push_back(url.substr(5, url.find(';') - 5));
  }
  EXPECT_EQ(types, (Paths{"image/webp", "image/png", "image/jpeg", "image/png", "image/jpeg", "image/webp", "image/png",
                          "image/jpeg"}));
  EXPECT_EQ(found[0]["name"], "Iron Tide 2");
  EXPECT_EQ(found[7]["name"], "IRON-TIDE 2");
  const json asked = stores.requests(WS::SteamGridDb);
  const std::vector<std::string> lines = stores.requestLines(WS::SteamGridDb);
  ASSERT_EQ(lines.size(), 3u + 6u + 4u) << json(lines).dump();
  EXPECT_EQ(lines[0], "GET /api/v2/search/autocomplete/Iron%20Tide%202 HTTP/1.1");
  EXPECT_EQ(lines[1], "GET /api/v2/grids/game/7001?dimensions=600x900,660x930&types=static&nsfw=false&humor=false"
                      "&limit=8 HTTP/1.1");
  EXPECT_EQ(lines[8], "GET /api/v2/grids/game/7002?dimensions=600x900,660x930&types=static&nsfw=false&humor=false"
                      "&limit=8 HTTP/1.1");
  for (const json& r : asked) {
    bool sent = false;
    const std::string authorization = testutil::headerOf(r, "Authorization", &sent);
    // The key goes to the API only, never to the image addresses.
    if (r["path"].get<std::string>().rfind("/api/v2/", 0) == 0) {
      EXPECT_EQ(authorization, std::string("Bearer ") + kKey);
    } else {
      EXPECT_FALSE(sent) << r.dump();
    }
  }

  // Heroes of the first two games only (the second has none).
  fresh(catalogue);
  const json heroes = dispatchChannel("search-sgdb", A({"Iron Tide 2", "hero"}));
  ASSERT_EQ(heroes.size(), 1u);
  EXPECT_EQ(heroes[0]["cover"], imageDataUrl("image/jpeg", image("hero-big.jpg")));
  EXPECT_EQ(stores.requestLines(WS::SteamGridDb).at(3),
            "GET /api/v2/heroes/game/7002?dimensions=1920x620,3840x1240&types=static&nsfw=false&humor=false&limit=8"
            " HTTP/1.1");
  EXPECT_EQ(count(WS::SteamGridDb), 4u);

  // A refused key, and a key that would add a header line, end in an empty list.
  storeKey("wrong");
  EXPECT_EQ(dispatchChannel("search-sgdb", A({"Iron Tide 2"})).size(), 0u);
  fresh(catalogue);
  for (const std::string& key : {std::string(kKey) + "\r\nX-Extra: 1", std::string(kKey) + "\n", std::string(" ") + kKey,
                                 std::string(kKey) + "\xC3\xA4"}) {
    storeKey(key);
    EXPECT_EQ(dispatchChannel("search-sgdb", A({"Iron Tide 2"})).size(), 0u);
  }
  EXPECT_EQ(total(), 0u);

  // Nothing of the key in the log or in an answer.
  const std::string log = folders_.log();
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(found.dump().find(kKey), std::string::npos);
}

// Image addresses taken from an answer are fetched only when they are http or
// https; answers that are no success, or of the wrong shape, give no images.
TEST_F(ArtWeb, HostileSteamGridDbAnswers) {
  const std::string hp = hostPort(WS::SteamGridDb);
  const json games = {{{"id", 7101}, {"name", "Iron Tide"}}};
  fresh({{"sgdbKey", kKey}, {"sgdb", games}});
  storeKey(kKey);
  const json hostile = {{"success", true},
                        {"data",
                         {{{"url", "HTTP://" + hp + "/img/cover-big.jpg"}},
                          {{"url", "file:///etc/passwd"}},
                          {{"url", "file://" + hp + "/img/cover-big.jpg"}},
                          {{"url", ""}},
                          {{"thumb", "http://" + hp + "/img/cover-big.jpg"}},
                          {{"url", "http://" + hp + "/img/cover-big.jpg"}}}}};
  stores.addRule({{"service", "sgdb"}, {"prefix", "/api/v2/grids/game/7101"}, {"json", hostile}});
  const json found = dispatchChannel("search-sgdb", A({"Iron Tide"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["cover"], imageDataUrl("image/jpeg", image("cover-big.jpg")));
  EXPECT_EQ(paths(WS::SteamGridDb),
            (Paths{"/api/v2/search/autocomplete/Iron%20Tide", "/api/v2/grids/game/7101", "/img/cover-big.jpg"}));

  // Answers that are no success give an empty list after the one request.
  const json refusals[] = {
      {{"garbage", 700}},
      {{"status", 500}, {"json", {{"success", true}, {"data", games}}}},
      {{"json", {{"success", false}, {"data", games}}}},
      {{"json", {{"success", "true"}, {"data", games}}}},
      {{"json", {{"data", games}}}},
      {{"json", json::array({games})}},
      {{"json", {{"success", true}, {"data", json::object()}}}},
      {{"text", "{\"success\": true, \"data\": ["}},
  };
  for (json rule : refusals) {
    SCOPED_TRACE(rule.dump());
    fresh({{"sgdbKey", kKey}});
    rule["service"] = "sgdb";
    rule["prefix"] = "/api/v2/search/autocomplete/";
    stores.addRule(rule);
    EXPECT_EQ(dispatchChannel("search-sgdb", A({"Iron Tide"})), json::array());
    EXPECT_EQ(count(WS::SteamGridDb), 1u);
  }

  // An answer of the wrong shape throws out of the channel, which the
  // dispatcher's caller answers with null.
  fresh({{"sgdbKey", kKey}, {"sgdb", games}});
  stores.addRule({{"service", "sgdb"}, {"prefix", "/api/v2/grids/game/7101"}, {"json", {{"success", true}, {"data", {"x"}}}}});
  EXPECT_THROW(dispatchChannel("search-sgdb", A({"Iron Tide"})), nlohmann::json::exception);
}

}  // namespace

}  // namespace vxshell
