// The desktop's icons of files: GIO's content type icon from the GTK icon
// theme, and for Windows programs the icon inside them.
#include "games/media/fileicon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/fileutil.h"
#include "games/media/testing/icontest.h"

namespace vxshell {
namespace {

using testutil::iconFixture;

TEST(FileIcon, ContentTypeIconsOfTheThemeAsPng) {
  std::set<std::string> seen;
  for (const char* name : {"note.txt", "cover.png", "folder"}) {
    SCOPED_TRACE(name);
    const std::string url = fileIconDataUrl(iconFixture(name));
    const auto image = testutil::readPng(testutil::pngOfDataUrl(url));
    ASSERT_TRUE(image) << url.substr(0, 40);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    // An icon, not a filled square: transparent and visible pixels.
    std::size_t clear = 0;
    for (std::size_t i = 3; i < image->rgba.size(); i += 4) clear += image->rgba[i] == 0;
    EXPECT_GT(clear, 0u);
    EXPECT_LT(clear, 32u * 32u);
    seen.insert(image->rgba);
  }
  EXPECT_EQ(seen.size(), 3u);  // a text file, an image and a folder look different
}

TEST(FileIcon, WindowsProgramsShowTheirOwnIcon) {
  EXPECT_EQ(testutil::pngOfDataUrl(fileIconDataUrl(iconFixture("icons.exe"))), readTextFile(iconFixture("256.png")));
  // A folder name that is not ASCII, whatever the locale of the process.
  const std::string other = joinPath(iconFixture("Spiele Über"), "icons.exe");
  ASSERT_TRUE(writeFile(other, readTextFile(iconFixture("icons.exe"))));
  EXPECT_EQ(testutil::pngOfDataUrl(fileIconDataUrl(other)), readTextFile(iconFixture("256.png")));
  // A file named like a program that holds no icon: the icon of its type.
  const std::string fake = iconFixture("fake.exe");
  ASSERT_TRUE(writeFile(fake, "MZ but nothing else"));
  const auto image = testutil::readPng(testutil::pngOfDataUrl(fileIconDataUrl(fake)));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32);
  removeFile(fake);
}

TEST(FileIcon, MissingFileHasNoIcon) {
  EXPECT_EQ(fileIconDataUrl(iconFixture("missing.txt")), "");
  EXPECT_EQ(fileIconDataUrl(iconFixture("missing.exe")), "");
  EXPECT_EQ(fileIconDataUrl(""), "");
}

}  // namespace
}  // namespace vxshell
