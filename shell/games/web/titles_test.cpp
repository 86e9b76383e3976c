// Title cleaning and matching, over the titles that the store searches meet.
#include "games/web/titles.h"

#include <gtest/gtest.h>

#include <string>

namespace vxshell {

namespace {

TEST(Titles, Normalise) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Sky Harbor\xE2\x84\xA2 Infinite", "Sky Harbor Infinite"},
      {"IRON TIDE\xC2\xAE Eternal", "IRON TIDE Eternal"},
      {"Lantern\xC2\xA9Keep", "Lantern Keep"},
      {"Night Circuit 2077 ULTIMATE EDITION", "Night Circuit 2077"},
      {"Dune Racer Gold Edition ", "Dune Racer"},
      {"Dune Racer GOTY \t edition\r\n", "Dune Racer"},
      {"Dune Racer Special Edition", "Dune Racer Special"},
      {"Dune Racer Goldedition", "Dune Racer Goldedition"},
      {"Dune RacerGold Edition", "Dune RacerGold"},
      {"Edition", "Edition"},
      {"Deluxe Edition", "Deluxe"},
      {" Deluxe Edition", ""},
      {"Iron Tide Deluxe Edition Edition", "Iron Tide Deluxe Edition"},
      {"Harbor:\tThe  Sequel", "Harbor: The Sequel"},
      {"Caf\xC3\xA9 Mondo", "Caf\xC3\xA9 Mondo"},
      {"Edition Wars", "Edition Wars"},
      {"   \t ", ""},
      {"", ""},
      {"\xE2\x84\xA2\xC2\xAE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeTitle(c.in), c.out) << "[" << c.in << "]";
}

TEST(Titles, NormaliseLongTitlesOfBlanks) {
  // Remote titles can be of any length: no recursion per character.
  const std::string blanks(1 << 20, ' ');
  EXPECT_EQ(normalizeTitle(blanks + "A" + blanks + "Gold" + blanks + "Edition" + blanks), "A");
}

TEST(Titles, Match) {
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"Iron Tide 2", "IRON-TIDE 2", true},
      {"Star Lane 2", "Star Lane 2 RTX", true},      // 9 / 12 = 0.75
      {"Rover 2", "Rover 2 RTX", false},             // 6 / 9 = 0.667
      {"Abcdefg", "Abcdefg xyz", true},              // 7 / 10 = 0.7 exactly
      {"Doom Bay", "Doom Bay Eternal Saga", false},  // 7 / 18
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"abcd", "abcde", true},  // 4 / 5
      {"Star Lane 2", "The Star Lane", false},  // not contained
      {"\xE2\x84\xA2", "\xC2\xAE", false},
      {"", "", false},
      {"Caf\xC3\xA9", "Caf", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titlesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(titlesMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

}  // namespace

}  // namespace vxshell
