// Title cleaning and matching, over the titles that the store searches meet.
#include "games/web/titles.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vxshell {

namespace {

TEST(Titles, Normalise) {
  struct Case {
    std::string in, out;
  };
  // Both suffix rules need a blank in front. "Deluxe Edition" therefore escapes the first rule and
  // loses only " Edition" to the second, while " Deluxe Edition" disappears entirely. Each rule
  // runs once: with "Edition Edition" at the end, the first finds no listed word before the last
  // one, and the second removes just that one.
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

// The cleaning written as the three patterns it stands for, for short titles
// made of pieces that the suffix rules care about.
std::string byPatterns(const std::string& title) {
  // The class lists the same six characters that normalizeTitle counts as spaces. The patterns are
  // static because compiling them again for each of the many thousand titles would be slow.
  static const std::regex suffix(
      "[ \\t\\n\\v\\f\\r]+(deluxe|ultimate|gold|goty|definitive|complete|standard|premium|legendary|anniversary)"
      "[ \\t\\n\\v\\f\\r]+edition[ \\t\\n\\v\\f\\r]*$",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex bare("[ \\t\\n\\v\\f\\r]+edition[ \\t\\n\\v\\f\\r]*$",
                               std::regex::ECMAScript | std::regex::icase);
  static const std::regex spaces("[ \\t\\n\\v\\f\\r]+");
  std::string t = std::regex_replace(title, std::regex("\xE2\x84\xA2|\xC2\xAE|\xC2\xA9"), " ");
  // This must run before the bare rule. The other way round, "Dune Gold Edition" would become
  // "Dune Gold" and the word would stay.
  t = std::regex_replace(t, suffix, "");
  t = std::regex_replace(t, bare, "");
  t = std::regex_replace(t, spaces, " ");
  const auto first = t.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

// Compares the hand-written scan with the regular expressions. The pieces include near misses such
// as "editions" and words joined without a blank.
TEST(Titles, NormaliseAgreesWithThePatterns) {
  const std::vector<std::string> pieces = {"Dune", "GOLD", "gold", "Edition", "EDITION", "editions", "Goty",
                                           "x",    " ",    "\t",   "  ",      "\xC2\xAE", "-",   "Legendary"};
  // Every title of up to four pieces.
  std::vector<std::string> titles = {""};
  // Each round appends each of the 14 pieces to each title of the round before: 14, 196, 2744 and
  // 38416 titles, 41370 in all.
  for (int len = 0; len < 4; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : titles) {
      for (const std::string& p : pieces) longer.push_back(t + p);
    }
    for (const std::string& t : longer) EXPECT_EQ(normalizeTitle(t), byPatterns(t)) << "[" << t << "]";
    titles = std::move(longer);
  }
}

TEST(Titles, NormaliseLongTitlesOfBlanks) {
  // Remote titles can be of any length: no recursion per character.
  const std::string blanks(1 << 20, ' ');
  // Each run has 1048576 blanks. The expected text is written out here, not taken from byPatterns,
  // which is meant for short titles.
  EXPECT_EQ(normalizeTitle(blanks + "A" + blanks + "Gold" + blanks + "Edition" + blanks), "A");
}

TEST(Titles, Match) {
  struct Case {
    std::string a, b;
    bool match;
  };
  // Equal keys match at any length, so "abc" and "ABC" pass; "abc" and "abcd" fail on the minimum
  // of 4 characters although 3 / 4 is above 0.7. Bytes outside ASCII don't enter the key, which
  // makes the last pair equal.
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
  // Both orders are checked because titlesMatch sorts the keys by length itself.
  for (const Case& c : cases) {
    EXPECT_EQ(titlesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(titlesMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

}  // namespace

}  // namespace vxshell
