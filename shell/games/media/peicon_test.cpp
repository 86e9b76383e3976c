// The icon reader on a program built with windres from an icon of four sizes,
// checked against the icon file itself and against wrestool's extract of it.
#include "games/media/peicon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "games/media/testing/icontest.h"

namespace vxshell {
namespace {

using testutil::iconFixture;
// ASSERT_* needs a void function, so a missing or empty fixture is recorded as a failure and the
// empty string still goes back to the caller.
std::string fixtureBytes(const std::string& name) {
  std::string bytes = readTextFile(iconFixture(name));
  EXPECT_FALSE(bytes.empty()) << "fixture " << iconFixture(name) << " missing";
  return bytes;
}

// Each byte passes through unsigned char because a plain char may be signed and would smear ones
// over the higher bits. The top byte is widened first so that the shift by 24 stays unsigned. The
// bytes 16 00 00 00 (hex) give 22. The caller keeps at + 3 inside b.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
         (static_cast<unsigned char>(b[at + 2]) << 16) | (std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24);
}
// Overwrites two bytes in place and never grows b, so at + 1 must already exist; bits of v above
// 16 are dropped.
void setLe16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0xFFFFFFF0 is stored as F0 FF FF FF.
void setLe32(std::string& b, std::size_t at, std::uint32_t v) {
  setLe16(b, at, v & 0xFFFF);
  setLe16(b, at + 2, v >> 16);
}

// An .ico file's directory entries (without their offsets) and images.
struct IcoParts {
  // Parallel lists in directory order: entries[i] describes images[i].
  std::vector<std::string> entries, images;
};
// Entry i starts at 6 + 16 * i, with the image size at + 8 and its offset at + 12. Only the first
// 12 bytes are kept, so two files that place the same images at different offsets still compare
// equal.
IcoParts icoParts(const std::string& ico) {
  IcoParts parts;
  const std::size_t count = static_cast<unsigned char>(ico[4]) | (static_cast<unsigned char>(ico[5]) << 8);
  for (std::size_t i = 0; i < count; ++i) {
    parts.entries.push_back(ico.substr(6 + 16 * i, 12));
    parts.images.push_back(ico.substr(le32(ico, 6 + 16 * i + 12), le32(ico, 6 + 16 * i + 8)));
  }
  return parts;
}

// "<type> <name> <offset> <size>" lines of wrestool's listing of icons.exe.
struct Resource {
  // The offset counts from the start of the program file, so it can index the bytes of icons.exe
  // directly.
  std::uint32_t offset = 0, size = 0;
};
// Keys join type and name, as in "14/MAINICON", where 14 is RT_GROUP_ICON. Reading stops at the
// first text that does not fit the four fields.
std::map<std::string, Resource> layout() {
  std::map<std::string, Resource> out;
  std::istringstream in(fixtureBytes("layout.txt"));
  std::string type, name;
  Resource r;
  while (in >> type >> name >> r.offset >> r.size) out[type + "/" + name] = r;
  return out;
}

TEST(ExeIcon, FirstGroupAsItsIconFileLikeWrestool) {
  const std::string exe = fixtureBytes("icons.exe");
  const std::string main = fixtureBytes("main.ico");
  // The named group comes first in the resource directory, before group 2.
  const auto fromFile = exeIconFile(iconFixture("icons.exe"));
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(*fromFile, main);
  MemorySource memory(exe);
  // The path and the memory overload must agree byte for byte.
  EXPECT_EQ(exeIconFile(memory), fromFile);
  // wrestool's extract holds the same directory and images.
  const IcoParts ours = icoParts(*fromFile), theirs = icoParts(fixtureBytes("wrestool.ico"));
  EXPECT_EQ(ours.entries, theirs.entries);
  EXPECT_EQ(ours.images, theirs.images);
  EXPECT_EQ(ours.images.size(), 4u);

  // Not a program, or a program without icons.
  for (const std::string& other : {main, std::string("MZ"), std::string(), exe.substr(0, 4096)}) {
    MemorySource src(other);
    EXPECT_EQ(exeIconFile(src), std::nullopt);
  }
  EXPECT_EQ(exeIconFile(iconFixture("missing.exe")), std::nullopt);
}

// Damaged programs: each answers nothing (and reads nothing outside the file).
TEST(ExeIcon, DamagedProgramsGiveNoIcon) {
  const std::string exe = fixtureBytes("icons.exe");
  const auto res = layout();
  // Stops the test here, since res.at() below would throw on a missing key.
  ASSERT_EQ(res.count("14/MAINICON"), 1u);
  // The DOS header holds the file offset of the PE signature at 0x3C.
  const std::uint32_t pe = le32(exe, 0x3C);
  const std::uint32_t group = res.at("14/MAINICON").offset;
  struct Case {
    const char* what;
    std::size_t at;
    int width;  // 2 or 4 bytes
    std::uint32_t value;
  };
  // The file header follows the 4-byte signature, with the section count at pe + 6 and the
  // optional header's size at pe + 20. The optional header starts at pe + 24. In its 64-bit form
  // the number of data directories is at + 108 and the 8-byte directories start at + 112, so + 16
  // more is the third one, the resources. A group has its type at 2, its count at 4 and its first
  // entry at 6, with the image id at + 12 of that entry.
  const Case cases[] = {
      {"PE header beyond the end", 0x3C, 4, static_cast<std::uint32_t>(exe.size() - 8)},
      {"PE header far beyond", 0x3C, 4, 0xFFFFFFF0u},
      {"no PE signature", pe, 4, 0x00004550u ^ 0x20},
      {"no sections", pe + 6, 2, 0},
      {"too many sections", pe + 6, 2, 0xFFFF},
      {"optional header too short", pe + 20, 2, 100},
      {"unknown optional header", pe + 24, 2, 0x107},
      {"two data directories only", pe + 24 + 108, 4, 2},
      {"resources outside every section", pe + 24 + 112 + 16, 4, 0x7FFFFF00u},
      {"group of no images", group + 4, 2, 0},
      {"group of more images than it holds", group + 4, 2, 0xFFFF},
      {"group of another type", group + 2, 2, 2},
      {"group names a missing image", group + 6 + 12, 2, 99},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so that one damaged field alone accounts for the result.
    std::string bad = exe;
    if (c.width == 2) setLe16(bad, c.at, c.value);
    else setLe32(bad, c.at, c.value);
    MemorySource src(bad);
    EXPECT_EQ(exeIconFile(src), std::nullopt) << c.what;
  }
  // Cut anywhere before the end of the first group.
  const std::uint32_t end = group + res.at("14/MAINICON").size;
  // Every length tried is below end, so at least the last byte of the group is missing.
  for (std::size_t size = 0; size < end; size += 509) {
    MemorySource src(std::string_view(exe).substr(0, size));
    EXPECT_EQ(exeIconFile(src), std::nullopt) << size;
  }
}

TEST(IcoImage, BestImageIsTheLargestThenTheDeepest) {
  const std::string main = fixtureBytes("main.ico");
  const auto best = bestIconPng(main);
  ASSERT_TRUE(best);
  // The index counts from 0, so this is the last of the four images.
  EXPECT_EQ(best->index, 3u);
  EXPECT_TRUE(best->info.png);
  EXPECT_EQ(best->info.width, 256u);
  EXPECT_EQ(best->png, fixtureBytes("256.png"));  // a PNG image is passed on as it is

  // Icons put together from the fixture's single images.
  const std::string i16 = icoParts(fixtureBytes("dib16.ico")).images[0];
  const std::string i32 = icoParts(fixtureBytes("dib32.ico")).images[0];
  const std::string i32x24 = icoParts(fixtureBytes("dib32x24.ico")).images[0];
  // 100 bytes keep the 40-byte header whole but cut the data it announces.
  const std::string broken = i32.substr(0, 100);
  // Fills in only the size and offset of each entry. Width, height and depth stay 0 there, so the
  // choice between images has to rest on the headers of the images themselves.
  const auto ico = [](const std::vector<std::string>& images) {
    // The length 4 is given because the literal starts with a NUL and would otherwise end at once.
    std::string head = std::string("\0\0\1\0", 4) + std::string(1, static_cast<char>(images.size())) + '\0';
    std::string data;
    // The first image follows the directory: with two images that is 6 + 32 = 38, and the second
    // starts at 38 plus the size of the first.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const std::string& image : images) {
      std::string entry(16, '\0');
      setLe32(entry, 8, static_cast<std::uint32_t>(image.size()));
      setLe32(entry, 12, offset);
      offset += static_cast<std::uint32_t>(image.size());
      head += entry;
      data += image;
    }
    return head + data;
  };
  struct Case {
    std::vector<std::string> images;
    std::size_t best;
  };
  // Pairs come in both orders to show that position decides only between equals. A broken image is
  // passed over yet keeps its place in the count: {broken, i16} gives 1, not 0.
  const Case cases[] = {{{i16, i32}, 1}, {{i32, i16}, 0}, {{i32x24, i32}, 1}, {{i32, i32x24}, 0},
                        {{i32, i32}, 0}, {{broken, i16}, 1}, {{i16, broken}, 0}};
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto got = bestIconPng(ico(cases[n].images));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->index, cases[n].best) << n;
  }
  EXPECT_EQ(bestIconPng(ico({broken})), std::nullopt);
}

// DIB images (palette with mask, alpha channel, 24 bits with mask) come out as
// PNG files that the platform's decoder reads as the pixels the icon shows.
TEST(IcoImage, DibImagesBecomePngWithTheirTransparency) {
  for (const char* name : {"dib16", "dib32", "dib48"}) {
    SCOPED_TRACE(name);
    const auto best = bestIconPng(fixtureBytes(std::string(name) + ".ico"));
    ASSERT_TRUE(best);
    EXPECT_FALSE(best->info.png);
    const auto image = testutil::readPng(best->png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, static_cast<int>(best->info.width));
    EXPECT_EQ(image->height, static_cast<int>(best->info.height));
    const std::string expected = fixtureBytes(std::string(name) + ".rgba");
    // The loop below indexes both buffers by the same i, so unequal sizes must end the test first.
    ASSERT_EQ(image->rgba.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < expected.size(); i += 4) {
      // Colours of fully transparent pixels do not matter.
      if (expected[i + 3] == 0 && image->rgba[i + 3] == 0) continue;
      // Mismatches are counted so that a bad image gives one failure instead of one per pixel. A
      // pixel transparent on one side only counts as wrong.
      wrong += image->rgba.compare(i, 4, expected, i, 4) != 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(IcoImage, DamagedIconsGiveNoImage) {
  const std::string good = fixtureBytes("dib16.ico");
  // 6 bytes of file header plus one 16-byte entry; the DIB header starts here.
  const std::size_t image = 22;  // one directory entry
  struct Case {
    const char* what;
    std::size_t at;
    int width;
    std::uint32_t value;
  };
  // Within the DIB header the width is at 4, the height at 8, the bits per pixel at 14, the
  // compression at 16 and the number of colours at 32. The height covers the colour rows and the
  // mask rows together, so it must be even, and 2048 * 2 stands for 2048 visible rows. The 5 MiB
  // size is above kMaxIconImageBytes.
  const Case cases[] = {
      {"no icon file", 2, 2, 2},
      {"image beyond the end", 6 + 12, 4, 0xFFFFFF00u},
      {"image larger than the file", 6 + 8, 4, static_cast<std::uint32_t>(good.size())},
      {"image of 5 MiB", 6 + 8, 4, 5u << 20},
      {"header size below 40", image, 4, 12},
      {"header larger than the image", image, 4, 4000},
      {"width 0", image + 4, 4, 0},
      {"negative width", image + 4, 4, 0xFFFFFFF0u},
      {"width beyond the data", image + 4, 4, 1024},
      {"odd height", image + 8, 4, 31},
      {"height of 2048 rows", image + 8, 4, 2048 * 2},
      {"negative height", image + 8, 4, 0xFFFFFFE0u},
      {"7 bits per pixel", image + 14, 2, 7},
      {"compressed", image + 16, 4, 1},
      {"more colours than 4 bits hold", image + 32, 4, 17},
      {"palette of 2^32 - 1 colours", image + 32, 4, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    if (c.width == 2) setLe16(bad, c.at, c.value);
    else setLe32(bad, c.at, c.value);
    EXPECT_EQ(bestIconPng(bad), std::nullopt) << c.what;
  }
  for (std::size_t size = 0; size < good.size(); size += 7)
    EXPECT_EQ(bestIconPng(std::string_view(good).substr(0, size)), std::nullopt) << size;
  // A PNG image whose header is cut off, or claims 4096 pixels per side.
  std::string png = fixtureBytes("256.png");
  // The entry gives size 0x14 = 20 at offset 0x16 = 22. Twenty bytes of a PNG are the 8-byte
  // signature, the chunk's length and type, and the width; the height is gone.
  EXPECT_EQ(bestIconPng(std::string("\0\0\1\0\1\0", 6) + std::string(8, '\0') + std::string("\x14\0\0\0\x16\0\0\0", 8) +
                        png.substr(0, 20)),
            std::nullopt);
  // The width fills bytes 16 to 19. For 256 they are 00 00 01 00, and 10 in place of 01 makes
  // 4096, above kMaxIconSide.
  png[18] = 0x10;  // width 0x1000 (big-endian)
  std::string ico = std::string("\0\0\1\0\1\0", 6) + std::string(8, '\0') + std::string(8, '\0') + png;
  // Size and offset of the only entry, at 6 + 8 and 6 + 12; the image starts at 22, right after
  // the directory.
  setLe32(ico, 14, static_cast<std::uint32_t>(png.size()));
  setLe32(ico, 18, 22);
  EXPECT_EQ(bestIconPng(ico), std::nullopt);
}

TEST(IcoImage, PngWriterOutputReadsBack) {
  std::string rgba;
  // A PNG row is a filter byte plus 70 * 4 bytes, so 300 rows make 84300. The channels follow
  // different formulas, so swapped channels or shifted rows would show.
  for (int y = 0; y < 300; ++y)  // more than one stored block of 65535 bytes
    for (int x = 0; x < 70; ++x) rgba += {static_cast<char>(x), static_cast<char>(y), static_cast<char>(x ^ y), static_cast<char>(255 - x)};
  const auto image = testutil::readPng(encodePngRgba(70, 300, rgba));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 70);
  EXPECT_EQ(image->height, 300);
  EXPECT_EQ(image->rgba, rgba);
}

}  // namespace
}  // namespace vxshell
