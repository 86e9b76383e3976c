// Game information from the store's app details, against the web-services
// stand-in, and the channel that asks for it.
#include "games/web/gameinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "games/web/webstores_testutil.h"
#include "host/channels.h"

namespace vxshell {

namespace {

using nlohmann::json;

class GameInfo : public testutil::WebStoresTest {
 protected:
  // The member is passed through unchecked, so tests can also place a string, an array or an
  // unsuccessful answer under the app id.
  void detailsAre(const std::string& appId, const json& member) const {
    stores.addRule({{"service", "steamstore"}, {"path", "/api/appdetails"}, {"json", {{appId, member}}}});
  }
  static json data(const json& fields) { return {{"success", true}, {"data", fields}}; }
};

TEST_F(GameInfo, FromTheAppDetailsInGerman) {
  EXPECT_EQ(fetchGameInfo("whatever", "1003"),
            json({{"releaseYear", "2019"},
                  {"genres", json::array({"Strategie", "Simulation", "Indie", "Action"})},  // four of six
                  {"developer", "Tidewater"},
                  {"description", "Flotten gegen Flotten."}}));
  // With an app id there is no store search.
  EXPECT_EQ(stores.requestLines(WebService::SteamStore),
            std::vector<std::string>{"GET /api/appdetails?appids=1003&l=german HTTP/1.1"});
}

TEST_F(GameInfo, LooksTheAppIdUpByName) {
  // The trademark sign is gone from the search term, while the rest of the name is
  // percent-encoded. The id 1001 found by the search is then the one asked for in the second
  // request.
  EXPECT_EQ(fetchGameInfo("Sky Harbor\xE2\x84\xA2 Infinite", "")["developer"], "Harbor Works");
  EXPECT_EQ(stores.requestLines(WebService::SteamStore),
            (std::vector<std::string>{"GET /api/storesearch/?term=Sky%20Harbor%20Infinite&l=english&cc=US HTTP/1.1",
                                      "GET /api/appdetails?appids=1001&l=german HTTP/1.1"}));
  // A name that no hit matches: only the search.
  stores.reset();
  EXPECT_TRUE(fetchGameInfo("Lantern Keep", "").is_null());
  EXPECT_EQ(stores.requestLines(WebService::SteamStore),
            std::vector<std::string>{"GET /api/storesearch/?term=Lantern%20Keep&l=english&cc=US HTTP/1.1"});
}

TEST_F(GameInfo, FieldsOfTheAnswer) {
  struct Case {
    const char* what;
    json member;
    json info;  // null: no information
  };
  // What an answer with data but no usable fields gives: a full record of empty values, which
  // callers must tell apart from null.
  const json empty = {{"releaseYear", ""}, {"genres", json::array()}, {"developer", ""}, {"description", ""}};
  // The boundary between an empty record and null lies at "data": an empty object still gives a
  // record, while a missing or non-object "data" gives null. A genre without a description keeps
  // its place as "".
  const Case cases[] = {
      {"day, month name and year", data({{"release_date", {{"date", "14. März 2021"}}}}),
       {{"releaseYear", "2021"}, {"genres", json::array()}, {"developer", ""}, {"description", ""}}},
      {"five digits give their first four", data({{"release_date", {{"date", "Q3 12345"}}}}),
       {{"releaseYear", "1234"}, {"genres", json::array()}, {"developer", ""}, {"description", ""}}},
      {"an announcement without a year", data({{"release_date", {{"date", "Demnächst, 3. Q."}}}}), empty},
      {"nothing but data", data(json::object()), empty},
      {"genres without descriptions", data({{"genres", json::array({json::object(), {{"description", "Rennspiel"}}})}}),
       {{"releaseYear", ""}, {"genres", json::array({"", "Rennspiel"})}, {"developer", ""}, {"description", ""}}},
      {"developers empty", data({{"developers", json::array()}, {"short_description", "Kurz."}}),
       {{"releaseYear", ""}, {"genres", json::array()}, {"developer", ""}, {"description", "Kurz."}}},
      {"no success, no data", {{"success", false}}, nullptr},
      {"data not an object", {{"success", true}, {"data", json::array()}}, nullptr},
      {"member not an object", "1003", nullptr},
  };
  for (const Case& c : cases) {
    stores.reset();
    detailsAre("1003", c.member);
    EXPECT_EQ(fetchGameInfo("", "1003"), c.info) << c.what;
  }
  // An answer for another app.
  stores.reset();
  // The answer is well formed but holds only the key 1004, so the lookup of 1003 finds nothing and
  // gives null.
  detailsAre("1004", data(json::object()));
  EXPECT_TRUE(fetchGameInfo("", "1003").is_null());
}

TEST_F(GameInfo, AppIdEntersTheAddressOnlyAsDigits) {
  // Each of these would change the address if it were inserted unescaped, for example by adding a
  // second query parameter or leaving the path. The last one holds bytes outside ASCII, so only
  // '0' to '9' count as digits.
  for (const char* bad : {"1003&l=english", "1003 ", "-1003", "../1003", "1003#x", "\xD9\xA1"}) {
    EXPECT_TRUE(fetchGameInfo("Iron Tide 2", bad).is_null()) << bad;
  }
  // Null alone would also fit a failed request; the empty list shows that the id is refused before
  // anything is sent.
  EXPECT_TRUE(stores.requests(WebService::SteamStore).empty());
  // Nor from a store hit.
  stores.addRule({{"service", "steamstore"}, {"path", "/api/storesearch/"},
                  {"json", {{"items", {{{"id", -5}, {"name", "Iron Tide 2"}}}}}}});
  EXPECT_TRUE(fetchGameInfo("Iron Tide 2", "").is_null());
  // The one request is the search itself. The id -5 from its hit does not lead to a details
  // request.
  EXPECT_EQ(stores.requests(WebService::SteamStore).size(), 1u);
}

TEST_F(GameInfo, FailedHostileAndMistypedAnswers) {
  // These failures all end in null, not in an exception. The first row has a good body, so the
  // status alone must decide, and the row padded with 9 << 20 bytes (9 MiB) would be a valid
  // answer but for its size. The row of 50000 open brackets tests deep nesting.
  const json bad[] = {
      {{"status", 500}, {"json", {{"1003", {{"success", true}, {"data", json::object()}}}}}},
      {{"garbage", 2000}},
      {{"text", "{\"1003\": {\"success\": true, \"data\": {"}},
      {{"text", "{\"1003\": {\"data\": " + std::string(50000, '[') + "}}"}},
      {{"json", {{"1003", {{"success", true}, {"data", json::object()}}}}}, {"padTo", 9 << 20}},
      {{"close", true}},
  };
  for (const json& answer : bad) {
    stores.reset();
    json rule = answer;
    rule.update({{"service", "steamstore"}, {"path", "/api/appdetails"}});
    stores.addRule(rule);
    EXPECT_TRUE(fetchGameInfo("", "1003").is_null()) << answer.dump().substr(0, 80);
  }
  // Valid JSON whose members have the wrong type. The number 42 fails when read as a string, the
  // genre "Action" and the date "2020" fail because a member is looked up in a string, and the
  // array fails as a description.
  const json mistyped[] = {
      data({{"developers", json::array({42})}}),
      data({{"genres", json::array({"Action"})}}),
      data({{"release_date", "2020"}}),
      data({{"short_description", json::array()}}),
  };
  for (const json& member : mistyped) {
    stores.reset();
    detailsAre("1003", member);
    EXPECT_THROW(fetchGameInfo("", "1003"), nlohmann::json::exception) << member.dump();
  }
}

TEST_F(GameInfo, Channel) {
  // The records have to be installed before dispatchChannel can find the channel by name.
  ASSERT_TRUE(installChannels({gameInfoChannels().begin(), gameInfoChannels().end()}));
  EXPECT_TRUE(isWorkerChannel("fetch-game-info"));
  EXPECT_EQ(dispatchChannel("fetch-game-info", json::array({"Iron Tide 2", "1003"}))["developer"], "Tidewater");
  // An app id that is no string counts as missing: the name is looked up.
  stores.reset();
  // The number 1003 is not used as an id; the name leads to 1004, as the last request shows. That
  // app's record has no year, which gives "".
  EXPECT_EQ(dispatchChannel("fetch-game-info", json::array({"Dune Racer", 1003}))["releaseYear"], "");
  EXPECT_EQ(stores.requestLines(WebService::SteamStore).back(), "GET /api/appdetails?appids=1004&l=german HTTP/1.1");
  stores.reset();
  // Without arguments both the name and the id are empty, and not even a search is sent.
  EXPECT_TRUE(dispatchChannel("fetch-game-info", json::array()).is_null());
  EXPECT_TRUE(stores.requests(WebService::SteamStore).empty());
}

}  // namespace

}  // namespace vxshell
