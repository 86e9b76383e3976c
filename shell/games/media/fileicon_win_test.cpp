// The shell's icons of files under Wine: SHGetFileInfo's large icon saved as
// PNG with GDI+, through the "get-file-icon" channel.
#include "games/media/fileicon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "games/media/media.h"
#include "games/media/testing/icontest.h"
#include "host/channels.h"

namespace vxshell {
namespace {

using testutil::iconFixture;

// The program's large icon is its 32 x 32 image with its alpha channel.
TEST(FileIcon, ProgramIconThroughTheChannel) {
  std::vector<ChannelRecord> records(mediaChannels().begin(), mediaChannels().end());
  ASSERT_TRUE(installChannels(records));
  const nlohmann::json reply = dispatchChannel("get-file-icon", nlohmann::json::array({iconFixture("icons.exe")}));
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  const auto image = testutil::readPng(testutil::pngOfDataUrl(reply.get<std::string>()));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 32);
  ASSERT_EQ(image->height, 32);
  const std::string expected = readTextFile(iconFixture("dib32.rgba"));
  // The loop below indexes both buffers with the same i, so their sizes must match first.
  ASSERT_EQ(image->rgba.size(), expected.size());
  std::size_t wrong = 0;
  std::string first;
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    // Where both pixels are fully transparent their colours do not show and may differ.
    if (expected[i + 3] == 0 && image->rgba[i + 3] == 0) continue;
    bool off = false;
    for (int c = 0; c < 4; ++c)
      off |= std::abs(static_cast<unsigned char>(image->rgba[i + c]) - static_cast<unsigned char>(expected[i + c])) > 1;
    // Only the first wrong pixel is spelled out, as four actual/expected pairs in RGBA order,
    // while the counter goes on over the whole image.
    if (off && first.empty()) {
      first = "pixel " + std::to_string(i / 4) + ":";
      for (int c = 0; c < 4; ++c)
        first += " " + std::to_string(static_cast<unsigned char>(image->rgba[i + c])) + "/" +
                 std::to_string(static_cast<unsigned char>(expected[i + c]));
    }
    wrong += off;
  }
  EXPECT_EQ(wrong, 0u) << first;
  // Forward slashes as the page may write them.
  std::string slashed = iconFixture("icons.exe");
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // Comparing the whole URL shows that both spellings of the path lead to the same PNG bytes.
  EXPECT_EQ(fileIconDataUrl(slashed), reply.get<std::string>());
}

TEST(FileIcon, OtherFilesAndMissingOnes) {
  // A folder is a valid input too and must give an icon just as a file does.
  for (const char* name : {"note.txt", "folder"}) {
    const auto image = testutil::readPng(testutil::pngOfDataUrl(fileIconDataUrl(iconFixture(name))));
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, 32) << name;
  }
  EXPECT_EQ(fileIconDataUrl(iconFixture("missing.txt")), "");
  EXPECT_EQ(fileIconDataUrl(""), "");
}

}  // namespace
}  // namespace vxshell
