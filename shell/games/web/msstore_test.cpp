// The Microsoft Store client against the web-services stand-in: the search
// request, the choice of a result's image, and the image download with its
// fallback to the plain address.
#include "games/web/msstore.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fileutil.h"
#include "games/web/webstores_testutil.h"

namespace vxshell {

namespace {

using nlohmann::json;

class MsStore : public testutil::WebStoresTest {
 protected:
  void resultsAre(const json& results) const {
    stores.addRule({{"service", "msstore"},
                    {"path", "/v9.0/search"},
                    {"json", {{"Payload", {{"SearchResults", results}}}}}});
  }
  // The image at /images/<name>, sized (with the size query) and plain.
  void imageAt(const std::string& name, const json& sized, const json& plain) const {
    // Copies, because the parameters are const and update adds the address conditions to the
    // answer.
    json a = sized, b = plain;
    a.update({{"service", "msstore"}, {"path", "/images/" + name}, {"query", {{"w", "600"}}}});
    b.update({{"service", "msstore"}, {"path", "/images/" + name}});
    // Rule b has no query condition, so its path fits the sized address too. The download tests
    // rely on rule a answering the request with w=600.
    stores.addRule(json::array({b, a}));
  }
  std::string imageUrl(const std::string& name) const { return stores.base(WebService::MsStore) + "/images/" + name; }
  static json jpeg(int size) { return {{"image", {{"format", "jpeg"}, {"size", size}}}}; }
};

TEST_F(MsStore, SearchRequestAndHits) {
  // The registered sign and "Deluxe Edition" are removed before the search, so the request below
  // asks for "Sky Harbor Infinite" only.
  const json hits = searchMsStore("Sky Harbor\xC2\xAE Infinite Deluxe Edition");
  EXPECT_EQ(hits, json::array({{{"name", "Sky Harbor Infinite"}, {"imageUrl", imageUrl("cover.jpg")}}}));
  const json requests = stores.requests(WebService::MsStore);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["line"],
            "GET /v9.0/search?query=Sky%20Harbor%20Infinite&market=US&locale=en-us&deviceFamily=Windows.Desktop"
            " HTTP/1.1");
  EXPECT_EQ(testutil::headerOf(requests[0], "User-Agent"), "Varnix/1.0");
}

TEST_F(MsStore, ImageChoiceOfEachResult) {
  // The types are compared with case, so "poster" loses to the "Poster" after it. "Poster without
  // address" tests that the choice is made by type alone: its Poster has no address, and the
  // result is dropped although its BoxArt has one.
  resultsAre(json::parse(R"([
    {"Title": "Poster wins", "Images": [{"ImageType": "BoxArt", "Url": "http://x/box"},
                                        {"ImageType": "Poster", "Url": "http://x/poster"},
                                        {"ImageType": "Logo", "Url": "http://x/logo"}]},
    {"Title": "BoxArt next", "Images": [{"ImageType": "Logo", "Url": "http://x/logo"},
                                        {"ImageType": "BoxArt", "Url": "http://x/box"}]},
    {"Title": "First image", "Images": [{"ImageType": "Tile", "Url": "http://x/tile"},
                                        {"ImageType": "Logo", "Url": "http://x/logo"}]},
    {"Title": "Case counts", "Images": [{"ImageType": "poster", "Url": "http://x/lower"},
                                        {"ImageType": "Poster", "Url": "http://x/poster"}]},
    {"Title": "No images", "Images": []},
    {"Title": "No image list"},
    {"Title": "Poster without address", "Images": [{"ImageType": "Poster"},
                                                   {"ImageType": "BoxArt", "Url": "http://x/b"}]},
    {"Images": [{"ImageType": "Poster", "Url": "http://x/untitled"}]}
  ])"));
  // Five of the eight results remain, in their original order. A missing title does not drop a
  // result; its name becomes "".
  EXPECT_EQ(searchMsStore("anything"), json::parse(R"([
    {"name": "Poster wins", "imageUrl": "http://x/poster"},
    {"name": "BoxArt next", "imageUrl": "http://x/box"},
    {"name": "First image", "imageUrl": "http://x/tile"},
    {"name": "Case counts", "imageUrl": "http://x/poster"},
    {"name": "", "imageUrl": "http://x/untitled"}
  ])"));
}

TEST_F(MsStore, ImageAddressGetsTheSizeParameters) {
  // An address without a query gets "?" before the parameters, and one that already has a query
  // gets "&", so its own parameters survive.
  EXPECT_EQ(msStoreImageUrl("https://img.example/a.jpg"), "https://img.example/a.jpg?w=600&h=900&format=jpg");
  EXPECT_EQ(msStoreImageUrl("https://img.example/a?v=2"), "https://img.example/a?v=2&w=600&h=900&format=jpg");
}

TEST_F(MsStore, DownloadFallsBackToThePlainAddress) {
  struct Case {
    const char* what;
    json sized, plain;
    bool ok;
    int requests;
  };
  // The rows pair a sized and a plain answer with the number of requests expected. 3001 bytes are
  // just enough and 3000 are not. The 503 with a 9000-byte image fails on its status, and (16 <<
  // 20) + 1 is one byte more than 16 MiB, which makes the download turn to the plain address.
  const Case cases[] = {
      {"sized image", jpeg(3001), jpeg(9000), true, 1},
      {"sized too small, plain fine", jpeg(2500), jpeg(3001), true, 2},
      {"sized failed", {{"status", 500}}, jpeg(3001), true, 2},
      {"3000 bytes are too few", jpeg(3000), jpeg(3000), false, 2},
      {"plain failed too", {{"status", 404}}, {{"status", 503}, {"image", {{"size", 9000}}}}, false, 2},
      {"bigger than an image may be", {{"image", {{"size", (16 << 20) + 1}}}}, jpeg(3001), true, 2},
  };
  for (const Case& c : cases) {
    stores.reset();
    imageAt("c.jpg", c.sized, c.plain);
    const json image = downloadStoreImage(imageUrl("c.jpg"));
    EXPECT_EQ(image.is_string(), c.ok) << c.what;
    const auto lines = stores.requestLines(WebService::MsStore);
    // An assertion that ends the test, since the lines are indexed right after it.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.requests)) << c.what;
    EXPECT_EQ(lines[0], "GET /images/c.jpg?w=600&h=900&format=jpg HTTP/1.1") << c.what;
    if (c.requests == 2) {
      EXPECT_EQ(lines[1], "GET /images/c.jpg HTTP/1.1") << c.what;
    }
  }
}

TEST_F(MsStore, DownloadLabelsEveryBodyJpeg) {
  // A PNG of 5000 bytes still comes back as image/jpeg, byte for byte.
  imageAt("p.png", {{"image", {{"format", "png"}, {"size", 5000}}}}, {{"status", 404}});
  const json image = downloadStoreImage(imageUrl("p.png"));
  ASSERT_TRUE(image.is_string());
  const std::string& url = image.get_ref<const std::string&>();
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // The length of base64 text depends only on the number of bytes, so any 5000 bytes will do for
  // comparison. In padded base64 that is 1667 groups of four characters, 6668, after the 23 of the
  // prefix.
  EXPECT_EQ(url.size(), std::string("data:image/jpeg;base64,").size() + base64Encode(std::string(5000, 'x')).size());
  // Skips the 23 characters of the prefix. The signature shows that the body is passed on as
  // received, whatever the label says.
  EXPECT_TRUE(url.substr(23).starts_with("iVBORw0KGgo"));  // the PNG signature
}

TEST_F(MsStore, OnlyWebAddressesFromAnswersAreFetched) {
  const std::string base = stores.base(WebService::MsStore);
  const std::string bad[] = {"HTTP" + base.substr(4) + "/images/cover.jpg", "file:///etc/passwd",
                             "//img.example/a.jpg", "ftp://127.0.0.1/a.jpg", "", " " + base + "/images/cover.jpg"};
  for (const std::string& url : bad) {
    EXPECT_TRUE(downloadStoreImage(url).is_null()) << url;
  }
  // Shows that the addresses were refused before a request, not that a request failed.
  EXPECT_TRUE(stores.requests(WebService::MsStore).empty());
}

TEST_F(MsStore, FailedAndHostileSearchAnswers) {
  // Failures of transport, size or syntax, and an answer that is no object, give an empty list.
  // The padded row contains a proper hit, so only its size can empty the list.
  const json bad[] = {
      {{"status", 500}, {"json", {{"Payload", {{"SearchResults", json::array()}}}}}},
      {{"garbage", 3000}},
      {{"text", "{\"Payload\": {\"SearchResults\": [{\"Title\": \"x\""}},
      {{"json", "just a string"}},
      {{"text", "{\"Payload\": " + std::string(100000, '{') + "}"}},
      {{"json", json::parse(R"({"Payload": {"SearchResults": [{"Title": "x", "Images": [{"Url": "http://x/a"}]}]}})")},
       {"padTo", 9 << 20}},  // too big
      {{"close", true}},
  };
  for (const json& answer : bad) {
    stores.reset();
    // The answers are const and hold no address, so each is copied and then given the service and
    // path of the search.
    json rule = answer;
    rule.update({{"service", "msstore"}, {"path", "/v9.0/search"}});
    stores.addRule(rule);
    EXPECT_EQ(searchMsStore("x"), json::array()) << answer.dump().substr(0, 80);
  }
  // Members of the wrong type end the search with an exception.
  for (const char* results : {R"([{"Title": "x", "Images": ["not an object"]}])",
                              R"([{"Title": "x", "Images": [{"ImageType": 3, "Url": "http://x/a"}]}])",
                              R"([{"Title": 7, "Images": [{"ImageType": "Poster", "Url": "http://x/a"}]}])",
                              R"(["not a result"])"}) {
    stores.reset();
    resultsAre(json::parse(results));
    EXPECT_THROW(searchMsStore("x"), nlohmann::json::exception) << results;
  }
}

}  // namespace

}  // namespace vxshell
