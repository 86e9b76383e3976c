// The Steam store client against the web-services stand-in: the exact
// requests it sends, what it makes of the answers, and hostile answers.
#include "games/web/steamstore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/httpclient.h"
#include "games/web/webstores_testutil.h"

namespace vxshell {

namespace {

using nlohmann::json;
using testutil::headerOf;

class SteamStore : public testutil::WebStoresTest {
 protected:
  // The search answers these hits, in this order.
  void searchAnswers(const json& items) const {
    stores.addRule({{"service", "steamstore"}, {"path", "/api/storesearch/"}, {"json", {{"items", items}}}});
  }
  void itemsAnswer(const json& storeItems) const {
    stores.addRule({{"service", "steamapi"},
                    {"path", "/IStoreBrowseService/GetItems/v1/"},
                    {"json", {{"response", {{"store_items", storeItems}}}}}});
  }
};

// The sign becomes a blank, " Gold Edition" is cut and the doubled blank shrinks to one, which
// leaves "Sky Harbor Infinite" as the term.
TEST_F(SteamStore, SearchSendsTheNormalisedTermAndGivesAppIdsAsText) {
  const json hits = steamStoreSearch("Sky Harbor\xE2\x84\xA2 Infinite Gold Edition");
  EXPECT_EQ(hits, json::parse(R"([{"appId": "1001", "name": "Sky Harbor Infinite"},
                                  {"appId": "1002", "name": "Sky Harbor Infinite Soundtrack"}])"));
  const json requests = stores.requests(WebService::SteamStore);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["line"], "GET /api/storesearch/?term=Sky%20Harbor%20Infinite&l=english&cc=US HTTP/1.1");
  EXPECT_EQ(headerOf(requests[0], "User-Agent"), "Varnix/1.0");
  // Starts as true so that the check passes only if headerOf has actually cleared it.
  bool found = true;
  headerOf(requests[0], "Authorization", &found);
  EXPECT_FALSE(found);
}

TEST_F(SteamStore, SearchTakesTheServicesHitsAsTheyAre) {
  // Beyond the store's own limit nothing is cut; missing members take defaults.
  json items = json::array();
  // The ids run from 100 to 129, so the hit at index 29 must carry "129" if the order was kept.
  for (int i = 0; i < 30; ++i) items.push_back({{"id", 100 + i}, {"name", "Hit " + std::to_string(i)}});
  // An empty object isn't dropped: it becomes the 31st hit, with id "0" and an empty name.
  items.push_back(json::object());
  searchAnswers(items);
  const json hits = steamStoreSearch("Hit");
  ASSERT_EQ(hits.size(), 31u);
  EXPECT_EQ(hits[29], json({{"appId", "129"}, {"name", "Hit 29"}}));
  EXPECT_EQ(hits[30], json({{"appId", "0"}, {"name", ""}}));
}

TEST_F(SteamStore, BrowseCallSendsTheRequestObjectAndReadsItems) {
  // "12x" is no decimal number, so it must show up as appid 0 in third place, between its
  // neighbours.
  const json items = steamStoreItems({"1001", "1002", "12x", "1004"});
  // The request object, compact and with sorted keys, then percent-encoded.
  const std::string decoded =
      R"({"context":{"country_code":"US","language":"english"},)"
      R"("data_request":{"include_assets":true,"include_basic_info":true},)"
      R"("ids":[{"appid":1001},{"appid":1002},{"appid":0},{"appid":1004}]})";
  EXPECT_EQ(steamStoreItemsRequest({"1001", "1002", "12x", "1004"}), decoded);
  // Signs, a leading blank and the empty text all give 0. The eleven nines exceed 32 bits but fit
  // into 64, so they pass unchanged; the twenty nines exceed the 64-bit maximum of about 1.8e19
  // and give 0.
  EXPECT_EQ(steamStoreItemsRequest({"-1", "+1", " 1", "", "99999999999", "99999999999999999999"}),
            R"({"context":{"country_code":"US","language":"english"},)"
            R"("data_request":{"include_assets":true,"include_basic_info":true},)"
            R"("ids":[{"appid":0},{"appid":0},{"appid":0},{"appid":0},{"appid":99999999999},{"appid":0}]})");
  // The two direct calls of steamStoreItemsRequest above only build text, so a single request may
  // have been recorded.
  const json requests = stores.requests(WebService::SteamApi);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["line"],
            "GET /IStoreBrowseService/GetItems/v1/?input_json=" + urlEncode(decoded) + " HTTP/1.1");
  EXPECT_EQ(requests[0]["query"]["input_json"], decoded);

  const std::string assets = stores.base(WebService::SteamAssets) + "/store_item_assets/steam/apps/";
  EXPECT_EQ(items["1001"], json({{"name", "Sky Harbor Infinite"},
                                 {"cover", assets + "1001/library_600x900.jpg?t=1700000000"},
                                 {"hero", assets + "1001/library_hero.jpg?t=1700000000"},
                                 {"isDlc", false}}));
  EXPECT_EQ(items["1002"]["isDlc"], true);  // a soundtrack: type 4
  // The cover and the hero are formatted separately, so one can be null while the other is an
  // address.
  EXPECT_TRUE(items["1002"]["hero"].is_null());
  EXPECT_FALSE(items.contains("0"));  // the service gave no item for it
}

TEST_F(SteamStore, BrowseCallItemKindsAndAssetFormats) {
  // Each item takes a different branch of steamStoreItemsFrom. Item 2 has a format of 7 characters
  // and a parent app, item 3 has related_items without parent_appid, and item 4 has neither name
  // nor assets and a non-zero type. Item 5 appears twice, to show which of the two stays.
  itemsAnswer(json::parse(R"([
    {"id": 1, "type": 0, "name": "Plain", "assets": {"asset_url_format": "steam/apps/1/${FILENAME}",
                                                    "library_capsule": "c.jpg", "library_hero": "h.jpg"}},
    {"id": 2, "type": 0, "related_items": {"parent_appid": 1}, "assets": {"asset_url_format": "x/c.jpg",
                                                                          "library_capsule": "c.jpg"}},
    {"id": 3, "related_items": {}, "assets": {"asset_url_format": "steam/apps/3/cover.jpg",
                                              "library_capsule": "c.jpg", "library_hero": ""}},
    {"id": 4, "type": 2},
    {"id": 5, "name": "first"},
    {"id": 5, "name": "second"}
  ])"));
  const json items = steamStoreItems({"1", "2", "3", "4", "5"});
  const std::string prefix = stores.base(WebService::SteamAssets) + "/store_item_assets/";
  EXPECT_EQ(items["1"]["cover"], prefix + "steam/apps/1/c.jpg");
  EXPECT_EQ(items["1"]["hero"], prefix + "steam/apps/1/h.jpg");
  EXPECT_EQ(items["1"]["isDlc"], false);
  // A short format is used as it is.
  EXPECT_EQ(items["2"]["cover"], prefix + "x/c.jpg");
  EXPECT_EQ(items["2"]["isDlc"], true);  // type 0 with a parent app
  // A format without the placeholder is used unchanged; an empty hero is null.
  EXPECT_EQ(items["3"]["cover"], prefix + "steam/apps/3/cover.jpg");
  EXPECT_TRUE(items["3"]["hero"].is_null());
  EXPECT_EQ(items["3"]["isDlc"], false);
  // Without assets both the format and the file names are empty, so the two addresses are null,
  // while type 2 alone makes the item a DLC.
  EXPECT_EQ(items["4"], json({{"name", ""}, {"cover", nullptr}, {"hero", nullptr}, {"isDlc", true}}));
  // The result is keyed by id and filled in the order of the answer, so the second entry
  // overwrites the first.
  EXPECT_EQ(items["5"]["name"], "second");
}

TEST_F(SteamStore, BrowseCallWithoutIdsAsksNothing) {
  // The early return has to give an object, not null or an array, so that callers can look up ids
  // in it as usual.
  EXPECT_EQ(steamStoreItems({}), json::object());
  EXPECT_TRUE(stores.requests(WebService::SteamApi).empty());
}

TEST_F(SteamStore, LibraryArtAddresses) {
  EXPECT_EQ(steamCoverUrls("1001"),
            (std::vector<std::string>{
                stores.base(WebService::SteamAssets) + "/store_item_assets/steam/apps/1001/library_600x900.jpg",
                stores.base(WebService::SteamArt) + "/steam/apps/1001/library_600x900.jpg"}));
  EXPECT_EQ(steamHeroUrls("7"),
            (std::vector<std::string>{
                stores.base(WebService::SteamAssets) + "/store_item_assets/steam/apps/7/library_hero.jpg",
                stores.base(WebService::SteamArt) + "/steam/apps/7/library_hero.jpg"}));
  // An app id goes into a path only as digits.
  for (const char* bad : {"", "-5", "10/../../x", "1001?x=1", " 1001", "\xEF\xBC\x91"}) {
    // A slash or a question mark would change the path or start a query if it got into the
    // address. The check refuses the whole id and doesn't cut it down to its leading digits, so
    // "10/../../x" doesn't turn into app 10.
    EXPECT_TRUE(steamCoverUrls(bad).empty()) << bad;
    EXPECT_TRUE(steamHeroUrls(bad).empty()) << bad;
  }
}

TEST_F(SteamStore, AppIdByName) {
  // A loose match comes first; the third hit has the name's key.
  searchAnswers(json::parse(R"([{"id": 11, "name": "Moon Gate OST"}, {"id": 12, "name": "Other"},
                                {"id": 13, "name": "MOON-GATE"}])"));
  // "Moon Gate OST" would pass the loose test, since its key has 11 characters and contains the 8
  // of "moongate" (8 / 11 = 0.73). "MOON-GATE" has exactly that key and wins in the first pass.
  EXPECT_EQ(steamAppIdByName("Moon Gate"), "13");
  // Only a loose match: the first one of those.
  stores.reset();
  searchAnswers(json::parse(R"([{"id": 21, "name": "Star Lane 2 RTX"}, {"id": 22, "name": "Star Lane 2 RTX On"}])"));
  // No key is equal here, so the second pass decides: "starlane2" against "starlane2rtx" is 9 / 12
  // = 0.75, above the limit of 0.7.
  EXPECT_EQ(steamAppIdByName("Star Lane 2"), "21");
  // Nothing that matches.
  stores.reset();
  searchAnswers(json::parse(R"([{"id": 31, "name": "Doom Bay Eternal Saga"}])"));
  // The key "doombay" lies inside the hit's key, but 7 / 18 is only about 0.39, so containment
  // alone isn't enough.
  EXPECT_EQ(steamAppIdByName("Doom Bay"), "");
  // Only the search since the last reset is counted, which also shows that the second pass reuses
  // the hits and doesn't ask again.
  EXPECT_EQ(stores.requests(WebService::SteamStore).size(), 1u);
  // No ASCII letter or digit in the name: no request at all.
  stores.reset();
  EXPECT_EQ(steamAppIdByName("\xE2\x84\xA2"), "");
  // The leading blank matters: with it the bare edition rule removes everything, while "Edition"
  // on its own would stay and be searched for.
  EXPECT_EQ(steamAppIdByName(" Edition"), "");
  EXPECT_TRUE(stores.requests(WebService::SteamStore).empty());
}

// What every hostile or failed answer makes of the two calls.
TEST_F(SteamStore, FailedAndHostileAnswersGiveEmptyResults) {
  // The first entry has a well-formed body, so only its status can make the result empty. The
  // array body parses but is no object. The nested one goes far beyond kMaxJsonDepth (128), and
  // the padded one is 9 MiB against the 8 MiB of kMaxJsonAnswer.
  const json bad[] = {
      {{"status", 500}, {"json", {{"items", {{{"id", 1}, {"name", "x"}}}}}}},
      {{"status", 404}, {"text", "not here"}},
      {{"garbage", 4096}},
      {{"text", "{\"items\": [{\"id\": 1, \"name\": \"x\"}"}},  // cut short
      {{"json", json::array()}},
      {{"text", ""}},
      {{"text", "{\"items\": " + std::string(200000, '[') + std::string(200000, ']') + "}"}},  // nesting
      {{"json", {{"items", {{{"id", 1}, {"name", "Sky Harbor"}}}}}}, {"padTo", 9 << 20}},  // too big
      {{"close", true}},
      {{"stallMs", 300}, {"json", {{"items", json::array()}}}},
  };
  for (const json& answer : bad) {
    stores.reset();
    // The same answer is copied for both services, and each copy then gets the service and path
    // that it has to match.
    json search = answer, browse = answer;
    search.update({{"service", "steamstore"}, {"path", "/api/storesearch/"}});
    browse.update({{"service", "steamapi"}, {"path", "/IStoreBrowseService/GetItems/v1/"}});
    stores.addRule(json::array({search, browse}));
    // Shortened because the nesting case alone would put 400,000 brackets into a failure message.
    const std::string what = answer.dump().substr(0, 80);
    // Each call has its own empty value: an array, an empty text and an object. The name lookup
    // sends its own search, so it meets the failure independently of the line above.
    EXPECT_EQ(steamStoreSearch("Sky Harbor"), json::array()) << what;
    EXPECT_EQ(steamAppIdByName("Sky Harbor"), "") << what;
    EXPECT_EQ(steamStoreItems({"1001"}), json::object()) << what;
  }
}

// The delay has to stay above kWebTimeoutMs (15000); with a shorter one the hit would arrive and
// the result would no longer be empty.
TEST_F(SteamStore, AnswerAfterTheTimeOutIsNotWaitedFor) {
  // The hit would come 16 s late: the 15 s time-out has ended the call by then.
  stores.addRule({{"service", "steamstore"},
                  {"path", "/api/storesearch/"},
                  {"delayMs", 16000},
                  {"json", {{"items", {{{"id", 1001}, {"name", "Sky Harbor"}}}}}}});
  EXPECT_EQ(steamStoreSearch("Sky Harbor"), json::array());
}

TEST_F(SteamStore, MistypedMembersThrow) {
  // The three cases fail at different reads: a hit that is no object, an id given as text, which
  // remoteInteger doesn't convert, and a name that is a number. All three bodies are valid JSON,
  // so the exception comes from reading members and not from parsing.
  for (const char* items : {R"(["not an object"])", R"([{"id": "1001", "name": "x"}])", R"([{"id": 1, "name": 7}])"}) {
    stores.reset();
    searchAnswers(json::parse(items));
    EXPECT_THROW(steamStoreSearch("x"), nlohmann::json::exception) << items;
  }
  // The same for the browse call: an item that is a number, assets that are a text and so have no
  // members to read, and a type that isn't numeric.
  for (const char* storeItems : {R"([3])", R"([{"id": 1, "assets": "x"}])", R"([{"id": 1, "type": "game"}])"}) {
    stores.reset();
    itemsAnswer(json::parse(storeItems));
    EXPECT_THROW(steamStoreItems({"1"}), nlohmann::json::exception) << storeItems;
  }
}

}  // namespace

}  // namespace vxshell
