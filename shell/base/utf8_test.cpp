#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vxshell {
namespace {

TEST(Utf8Prefix, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {std::string(30, 'a'), 24, std::string(24, 'a')},
      {"kurz", 24, "kurz"},
      {"", 24, ""},
      // 23 ASCII bytes, then "ä" (2 bytes) across the limit: left out whole.
      {std::string(23, 'x') + "\xC3\xA4", 24, std::string(23, 'x')},
      // 22 bytes, then "ä" ending exactly at byte 24: kept.
      {std::string(22, 'x') + "\xC3\xA4yz", 24, std::string(22, 'x') + "\xC3\xA4"},
      // A 4-byte character (U+1F3AE) cut after each of its bytes.
      {"ab\xF0\x9F\x8E\xAE", 3, "ab"},
      {"ab\xF0\x9F\x8E\xAE", 5, "ab"},
      {"ab\xF0\x9F\x8E\xAE", 6, "ab\xF0\x9F\x8E\xAE"},
      {"\xE2\x82\xAC", 2, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.text, c.max), c.want) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace vxshell
