// What each image download accepts, on the ffmpeg-made pictures of
// testdata/make_images.py at the edges of the size limits, and on bodies that
// only look like images.
#include "games/art/images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fileutil.h"

namespace vxshell {

namespace {

std::string image(const std::string& name) {
  const char* dir = std::getenv("VARNIX_ART_IMAGES");
  if (!dir) return {};
  return readTextFile(joinPath(dir, name));
}

TEST(ImageRules, SizeAndFormatOfEachDownload) {
  if (!std::getenv("VARNIX_ART_IMAGES")) GTEST_SKIP() << "VARNIX_ART_IMAGES not set: no test images";
  struct Case {
    const char* file;
    const char* store;  // Steam covers and heroes
    const char* grid;   // SteamGridDB
    const char* page;   // the page's own address
  };
  const Case cases[] = {
      {"cover-5000.jpg", "", "image/jpeg", "image/jpeg"},
      {"cover-5001.jpg", "image/jpeg", "image/jpeg", "image/jpeg"},
      {"cover-5001.png", "", "image/png", "image/png"},
      {"grid-1499.webp", "", "", ""},
      {"grid-1500.webp", "", "image/webp", ""},
      {"grid-1500.png", "", "image/png", "image/png"},
      {"grid-1500.jpg", "", "image/jpeg", "image/jpeg"},
      {"page-1000.jpg", "", "", ""},
      {"page-1001.jpg", "", "", "image/jpeg"},
      {"page-1001.png", "", "", "image/png"},
      {"page-1001.webp", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string body = image(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    EXPECT_EQ(acceptedImageType(ImageRule::StoreJpeg, body), c.store) << c.file;
    EXPECT_EQ(acceptedImageType(ImageRule::GridImage, body), c.grid) << c.file;
    EXPECT_EQ(acceptedImageType(ImageRule::PageImage, body), c.page) << c.file;
  }
}

TEST(ImageRules, OnlyTheFirstBytesCountAndNothingElse) {
  const std::string pad(6000, 'x');
  // A text page, and magic bytes one place too late, are no image.
  EXPECT_EQ(acceptedImageType(ImageRule::GridImage, "<html>" + pad), "");
  EXPECT_EQ(acceptedImageType(ImageRule::GridImage, "x\xFF\xD8" + pad), "");
  // "RI" and "WE" at 0 and 8 are what WebP is known by; "WE" at 9 is not.
  EXPECT_EQ(acceptedImageType(ImageRule::GridImage, "RIxxxxxxWE" + pad), "image/webp");
  EXPECT_EQ(acceptedImageType(ImageRule::GridImage, "RIxxxxxxxWE" + pad), "");
  // Bodies shorter than the magic bytes are read without going past their end.
  for (ImageRule rule : {ImageRule::StoreJpeg, ImageRule::GridImage, ImageRule::PageImage}) {
    EXPECT_EQ(acceptedImageType(rule, ""), "");
    EXPECT_EQ(acceptedImageType(rule, "\xFF"), "");
  }
  EXPECT_EQ(imageDataUrl("image/png", std::string("\x89PNG", 4)), "data:image/png;base64,iVBORw==");
}

}  // namespace

}  // namespace vxshell
