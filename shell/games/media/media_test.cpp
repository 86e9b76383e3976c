#include "games/media/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "host/channels.h"

namespace vxshell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file of a folder with its content.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(toWide(dir)), ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string u8 = it->path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    out[name] = it->is_directory() ? "<folder>" : readTextFile(joinPath(dir, name));
  }
  return out;
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override { dir = testutil::freshDir("media"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(toWide(dir)), ec);
  }
  void put(const std::string& name, const std::string& content = "old") {
    ASSERT_TRUE(writeFile(joinPath(dir, name), content));
  }
  std::optional<std::string> store(const std::string& id, const std::string& kind, const std::string& url,
                                   std::uint64_t tick = 3600000) {
    return storeMediaFile(dir, id, kind, url, tick);
  }
  std::string dir;
};

TEST(MediaNames, TickInBaseThirtySix) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {3600000, "255s0"}, {~std::uint64_t(0), "3w5e11264sgsf"}};
  for (const auto& [tick, text] : cases) EXPECT_EQ(base36(tick), text) << tick;
}

TEST(MediaNames, ImageTypesAndTheirExtensions) {
  const std::pair<const char*, const char*> taken[] = {
      {"jpeg", "jpg"},  {"png", "png"},  {"PNG", "png"},     {"webp", "webp"}, {"gif", "gif"},
      {"bmp", "bmp"},   {"x-icon", "ico"}, {"vnd.microsoft.icon", "ico"}, {"svg+xml", "svg"}, {"avif", "avif"}};
  for (const auto& [type, ext] : taken) EXPECT_EQ(mediaExtension(type), std::optional<std::string>(ext)) << type;
  for (const char* type : {"", "jpg", "html", "HTM", "xhtml+xml", "xml", "svg", "tiff", "png;x", "../x", "png "})
    EXPECT_EQ(mediaExtension(type), std::nullopt) << type;
}

// The Base64 text as pages and stores write it: with line breaks, blanks and
// without its "=" fill it is the same image.
TEST(MediaNames, DataUrlDecoding) {
  const std::string hello = "Hallo Welt!";
  for (const char* text : {"SGFsbG8gV2VsdCE=", "SGFsbG8gV2VsdCE", "SGFsbG8g\r\nV2VsdCE=", " SGFs bG8g\tV2Vs dCE= \n",
                           "SGFsbG8gV2VsdCE=\r\n"}) {
    const auto image = decodeImageDataUrl(std::string("data:image/jpeg;base64,") + text);
    ASSERT_TRUE(image) << text;
    EXPECT_EQ(image->bytes, hello) << text;
    EXPECT_EQ(image->extension, "jpg");
  }
  // All 256 byte values through the encoder and back.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(decodeImageDataUrl("data:image/png;base64," + base64Encode(all))->bytes, all);

  // Text that is no Base64 of an image is refused, not skipped over.
  for (const char* url : {"data:image/png;base64,", "data:image/png;base64,====", "data:image/png;base64,SGFs%bG8=",
                          "data:image/png;base64,SGFs-bG8_", "data:image/png;base64,SGVsbG8=SGVsbG8=",
                          "data:image/png;base64,QUJDR", "data:image/png,SGFsbG8=",
                          "data:text/png;base64,SGFsbG8=", "image/png;base64,SGFsbG8=", "data:image/png;base64"})
    EXPECT_EQ(decodeImageDataUrl(url), std::nullopt) << url;
  EXPECT_TRUE(decodeImageDataUrl("data:image/png;base64,SGVsbG8"));  // "Hello": 7 symbols, no fill

  // The size limit counts decoded bytes.
  const std::string atLimit = base64Encode(std::string(kMaxMediaBytes, 'x'));
  EXPECT_EQ(decodeImageDataUrl("data:image/png;base64," + atLimit)->bytes.size(), kMaxMediaBytes);
  EXPECT_EQ(decodeImageDataUrl("data:image/png;base64," + atLimit + "eA=="), std::nullopt);
}

TEST_F(Media, StoreNamesTheFileByIdKindAndTick) {
  const auto path = store("12", "cover", "data:image/jpeg;base64,SGFsbG8=");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, joinPath(dir, "12-cover-255s0.jpg"));
  EXPECT_EQ(readTextFile(*path), "Hallo");
  EXPECT_EQ(contents(dir).size(), 1u);
  // Names the page may use beyond letters and digits.
  for (const char* id : {"g.1", "a b", "Spiel-ü", "-", "."}) EXPECT_TRUE(store(id, "hero", "data:image/png;base64,AAAA")) << id;
  EXPECT_TRUE(store(std::string(kMaxMediaIdBytes, 'i'), std::string(kMaxMediaKindBytes, 'k'), "data:image/png;base64,AAAA"));
}

TEST_F(Media, StoreReplacesOnlyTheOlderImagesOfItsIdAndKind) {
  for (const char* n : {"g1-cover-abc.png", "g1-cover.jpg", "g1-coverart-x1.png", "g1-hero-zz.jpg", "g10-cover-q.png",
                        "xg1-cover-1.png"})
    put(n);
  const auto path = store("g1", "cover", "data:image/svg+xml;base64,PHN2Zy8+", 100);
  ASSERT_TRUE(path);
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"g1-cover-2s.svg", "<svg/>"},
                                                               {"g1-coverart-x1.png", "old"},
                                                               {"g1-hero-zz.jpg", "old"},
                                                               {"g10-cover-q.png", "old"},
                                                               {"xg1-cover-1.png", "old"}}));
  // A second store of the same kind: one cover again, under a new name.
  ASSERT_TRUE(store("g1", "cover", "data:image/webp;base64,UklGRg==", 101));
  EXPECT_EQ(contents(dir).count("g1-cover-2t.webp"), 1u);
  EXPECT_EQ(contents(dir).count("g1-cover-2s.svg"), 0u);
  EXPECT_EQ(contents(dir).size(), 5u);
}

// The new image is written before the older ones go: when it cannot be
// written, the page keeps the image it had.
TEST_F(Media, FailedWriteKeepsTheOlderImage) {
  put("g1-cover-abc.png", "the old cover");
  // The temporary name of the new file is taken by a folder.
  fs::create_directories(fs::path(toWide(joinPath(dir, "g1-cover-255s0.jpg.neu"))));
  EXPECT_EQ(store("g1", "cover", "data:image/jpeg;base64,SGFsbG8="), std::nullopt);
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"g1-cover-abc.png", "the old cover"},
                                                               {"g1-cover-255s0.jpg.neu", "<folder>"}}));
  // The target itself a folder: the write's rename fails.
  fs::remove_all(fs::path(toWide(joinPath(dir, "g1-cover-255s0.jpg.neu"))));
  fs::create_directories(fs::path(toWide(joinPath(dir, "g1-cover-255s0.jpg"))));
  EXPECT_EQ(store("g1", "cover", "data:image/jpeg;base64,SGFsbG8="), std::nullopt);
  EXPECT_EQ(readTextFile(joinPath(dir, "g1-cover-abc.png")), "the old cover");
}

TEST_F(Media, RefusedStoresTouchNothing) {
  put("g1-cover-abc.png");
  put("g1-hero-1.jpg");
  const std::string png = "data:image/png;base64,AAAA";
  struct Case {
    std::string id, kind, url;
  };
  const Case cases[] = {
      // ids and kinds that would leave the media folder or are no plain name
      {"", "cover", png}, {"g1", "", png}, {"..", "cover", png}, {"../x", "cover", png}, {"g1", "..", png},
      {"a/b", "cover", png}, {"a\\b", "cover", png}, {"g1", "a/b", png}, {"g1", "a\\b", png},
      {"C:", "cover", png}, {"g1", "c:x", png}, {"g1*", "cover", png}, {"g1", "cov?r", png},
      {"g1\n", "cover", png}, {std::string("g\0", 2), "cover", png}, {"g1", "cover\t", png}, {"g1", "co\x7fver", png},
      {std::string(kMaxMediaIdBytes + 1, 'i'), "cover", png}, {"g1", std::string(kMaxMediaKindBytes + 1, 'k'), png},
      // types that are no image, or would open as a page under the media host
      {"g1", "cover", "data:text/html;base64,AAAA"}, {"g1", "cover", "data:image/html;base64,AAAA"},
      {"g1", "cover", "data:image/svg;base64,AAAA"}, {"g1", "cover", "data:image/../../x;base64,AAAA"},
      {"g1", "cover", "data:image/;base64,AAAA"}, {"g1", "cover", "data:image/tiff;base64,AAAA"},
      // data that does not decode to an image
      {"g1", "cover", "data:image/png,AAAA"}, {"g1", "cover", "data:image/png;base64,"},
      {"g1", "cover", "data:image/png;base64,AA%AA"}, {"g1", "cover", "https://x/a.png"},
  };
  const auto before = contents(dir);
  for (const Case& c : cases) {
    EXPECT_EQ(store(c.id, c.kind, c.url), std::nullopt) << json(c.id).dump() << " " << c.kind << " " << c.url;
    EXPECT_EQ(contents(dir), before) << c.id << " " << c.kind << " " << c.url;
  }
}

TEST_F(Media, DeleteRemovesEveryKindOfTheIdOnly) {
  for (const char* n : {"g1-cover-abc.png", "g1-hero-zz.jpg", "g1-icon.png", "g10-cover-q.png", "g1cover.png",
                        "xg1-cover-1.png", "..-x.png", "-cover-1.png"})
    put(n);
  // Refused ids remove nothing, also where files would match them.
  for (const std::string& id : {std::string(".."), std::string("g1*"), std::string(""), std::string("g1/.."),
                                std::string("g\n"), std::string(kMaxMediaIdBytes + 1, 'g')})
    deleteMediaFiles(dir, id);
  EXPECT_EQ(contents(dir).size(), 8u);
  deleteMediaFiles(dir, "g1");
  std::vector<std::string> left;
  for (const auto& [name, content] : contents(dir)) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"-cover-1.png", "..-x.png", "g10-cover-q.png", "g1cover.png",
                                            "xg1-cover-1.png"}));
  deleteMediaFiles(dir, "g1");  // nothing of it left: no error
  deleteMediaFiles(joinPath(dir, "missing"), "g1");
  EXPECT_EQ(contents(dir).size(), 5u);
}

// The channels: the media folder of the data folder, created when missing;
// refused input answers null, "delete-media" always true.
TEST_F(Media, Channels) {
  std::vector<ChannelRecord> records(mediaChannels().begin(), mediaChannels().end());
  ASSERT_TRUE(installChannels(records));
  const std::string folder = mediaFolder();
  EXPECT_EQ(folder, joinPath(appDataDir(), "media"));
  std::error_code ec;
  fs::remove_all(fs::path(toWide(folder)), ec);

  const json reply =
      dispatchChannel("store-media", json::array({{{"id", "g7"}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}}}));
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  const std::string path = reply.get<std::string>();
  EXPECT_EQ(path.substr(0, folder.size() + 1), joinPath(folder, ""));
  EXPECT_TRUE(std::regex_match(path.substr(folder.size() + 1), std::regex("g7-cover-[0-9a-z]+\\.png"))) << path;
  EXPECT_EQ(readTextFile(path), std::string(3, '\0'));

  for (const json& bad : {json::array(), json::array({"g7"}), json::array({{{"id", 7}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}}}),
                          json::array({{{"id", "g7"}, {"kind", "cover"}, {"dataUrl", "data:image/html;base64,AAAA"}}})})
    EXPECT_TRUE(dispatchChannel("store-media", bad).is_null()) << bad.dump();
  EXPECT_EQ(contents(folder).size(), 1u);

  EXPECT_EQ(dispatchChannel("delete-media", json::array({".."})), true);
  EXPECT_EQ(contents(folder).size(), 1u);
  EXPECT_EQ(dispatchChannel("delete-media", json::array({"g7"})), true);
  EXPECT_TRUE(contents(folder).empty());
  EXPECT_TRUE(dispatchChannel("delete-media", json::array({7})).is_null());

  // A file that does not exist has no icon.
  EXPECT_TRUE(dispatchChannel("get-file-icon", json::array({joinPath(folder, "none.exe")})).is_null());
  EXPECT_TRUE(dispatchChannel("get-file-icon", json::array({5})).is_null());
}

// A packaged app's logo: a manifest's name that leads out of the package
// folder is passed over for the usual names.
TEST_F(Media, PackageLogoStaysInsideThePackage) {
  std::vector<ChannelRecord> records(mediaChannels().begin(), mediaChannels().end());
  ASSERT_TRUE(installChannels(records));
  const std::string app = joinPath(dir, "Game");
  put("secret.png", "outside the package");
  ASSERT_TRUE(writeFile(joinPath(app, "appxmanifest.xml"), "<VisualElements Square150x150Logo=\"..\\secret.png\"/>"));
  ASSERT_TRUE(writeFile(joinPath(app, "StoreLogo.png"), "store logo PNG"));
  EXPECT_EQ(dispatchChannel("get-file-icon", json::array({joinPath(app, "game.exe")})),
            "data:image/png;base64," + base64Encode(std::string("store logo PNG")));
}

}  // namespace
}  // namespace vxshell
