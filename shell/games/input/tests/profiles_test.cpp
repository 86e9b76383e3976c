// Profiles as the page writes them, parsed into mappings; the profiles file.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/input/profiles.h"

namespace vxshell {
namespace {

using nlohmann::json;

// Checks how profile JSON becomes a mapping and how the profiles file is read, written and
// searched. Parsing has two grades of failure: an entry with an unknown control or no usable usage
// is dropped alone, while a wrong type in most fields makes the parser return nothing for the
// whole profile. The file functions are more lenient and fall back to an empty store when the
// content is unusable. The file test works in isolated folders and goes from no file through
// broken ones to a saved store, whose links are then looked up.
TEST(InputProfiles, ParsesEntriesWithDefaultsAndDropsUnknownControls) {
  const json profile = json::parse(R"({
    "device": {"vid": "045e"},
    "axes": [
      {"usage": 48, "target": "LX", "deadzone": 0.1, "curve": 2, "invert": true, "min": 0.8, "max": 0.2, "vid": "046d", "pid": "c294"},
      {"usage": 49, "target": "lx"},
      {"usage": 0, "target": "LY"},
      {"usagePage": 2, "usage": 197.9, "target": "RT", "min": 0.2, "max": 0.2},
      {"usage": 50, "target": "LT", "min": "0.1"},
      {"usage": 65584, "target": "RX", "invert": true}
    ],
    "buttons": [{"usage": 1, "target": "A"}, {"usage": 2, "target": "NOPE"}],
    "axisToButton": [{"usage": 53, "target": "B"}],
    "buttonToAxis": [{"usage": 5, "target": "LT", "pid": "ab"}],
    "extra": "kept for the page"
  })");
  const auto m = parseInputProfile(profile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vid, "045E");
  EXPECT_EQ(m->pid, "");
  // Six entries go in and four remain: the lower-case "lx" is no known control and usage 0 is
  // refused. The indexes below therefore skip those two.
  ASSERT_EQ(m->axes.size(), 4u);
  const AxisMapping& a = m->axes[0];
  EXPECT_EQ(a.usagePage, 1);
  EXPECT_EQ(a.usage, 48);
  EXPECT_EQ(a.target, kPadLX);
  EXPECT_DOUBLE_EQ(a.deadzone, 0.1);
  EXPECT_DOUBLE_EQ(a.curve, 2);
  EXPECT_TRUE(a.invert);
  EXPECT_TRUE(a.hasRange);
  EXPECT_DOUBLE_EQ(a.min, 0.8);
  EXPECT_DOUBLE_EQ(a.max, 0.2);
  EXPECT_EQ(a.vid, "046D");
  EXPECT_EQ(a.pid, "C294");
  EXPECT_EQ(m->axes[1].usagePage, 2);
  EXPECT_EQ(m->axes[1].usage, 197) << "a fraction is truncated";
  EXPECT_FALSE(m->axes[1].hasRange) << "equal ends are no range";
  EXPECT_FALSE(m->axes[2].hasRange) << "a text end is ignored";
  // 65584 is 0x10030, so cutting it to 16 bits leaves 0x30, or 48.
  EXPECT_EQ(m->axes[3].usage, 48) << "the low 16 bits";
  EXPECT_TRUE(m->axes[3].invert);
  ASSERT_EQ(m->buttons.size(), 1u);
  ASSERT_EQ(m->axisToButton.size(), 1u);
  EXPECT_DOUBLE_EQ(m->axisToButton[0].threshold, 0.7);
  ASSERT_EQ(m->buttonToAxis.size(), 1u);
  EXPECT_DOUBLE_EQ(m->buttonToAxis[0].value, 1.0);
  // Vendor and product text is converted to upper case on parsing, so a profile written in lower
  // case still equals a device's upper-case ids.
  EXPECT_EQ(m->buttonToAxis[0].pid, "AB");

  const auto empty = parseInputProfile(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->vid.empty() && empty->axes.empty() && empty->buttons.empty());
  // A null list and a device that is not an object count as absent, unlike a list of the wrong
  // type, which spoils the profile.
  EXPECT_TRUE(parseInputProfile(json{{"axes", nullptr}, {"device", "not an object"}}));
}

TEST(InputProfiles, WrongTypesMakeTheProfileUnusable) {
  // Each text holds a single wrong type. One bad entry is enough to lose the whole profile, even
  // where a bad min or max would merely be ignored.
  for (const char* text : {R"([])", R"("p")", R"({"axes": [{"usage": "48", "target": "LX"}]})",
                           R"({"buttons": [{"usage": 1, "target": "A", "vid": 1118}]})", R"({"axes": {}})",
                           R"({"device": {"vid": 1}})", R"({"axes": [7]})", R"({"axes": [{"usage": 1, "target": "LX", "invert": 1}]})",
                           R"({"buttonToAxis": [{"usage": 1, "target": "LX", "value": "1"}]})"}) {
    EXPECT_FALSE(parseInputProfile(json::parse(text))) << text;
  }
}

TEST(InputProfiles, FileDefaultsLinksAndSaving) {
  testutil::IsolatedFolders folders("input-profiles");
  const json fallback = {{"profiles", json::object()}, {"gameLinks", json::object()}, {"defaultProfile", nullptr}};
  EXPECT_EQ(loadInputProfiles(), fallback);
  // Covers an empty file, a cut-off one, and two that are valid JSON but not an object.
  for (const char* broken : {"", "{", "[1]", "\"x\""}) {
    ASSERT_TRUE(writeFile(inputProfilesPath(), broken));
    EXPECT_EQ(loadInputProfiles(), fallback) << broken;
  }

  const json profiles = {{"profiles", {{"Rad", {{"device", {{"vid", "046D"}}}}}, {"Leer", json::object()}}},
                         {"gameLinks", {{"C:\\Games\\a.exe", "Rad"}, {"C:\\Games\\b.exe", "Fehlt"}}},
                         {"defaultProfile", "Rad"},
                         {"seite", "\xC3\xA4"}};
  ASSERT_TRUE(saveInputProfiles(profiles));
  // The unknown key survives the save, and its umlaut is stored as raw UTF-8 bytes, not as an
  // escape sequence.
  EXPECT_NE(readTextFile(inputProfilesPath()).find("\"seite\": \"\xC3\xA4\""), std::string::npos);
  EXPECT_EQ(loadInputProfiles(), profiles);
  EXPECT_EQ(linkedProfileFor("C:\\Games\\a.exe"), (json{{"device", {{"vid", "046D"}}}}));
  EXPECT_TRUE(linkedProfileFor("C:\\Games\\b.exe").is_null()) << "a link to a missing profile";
  EXPECT_TRUE(linkedProfileFor("c:\\games\\a.exe").is_null()) << "paths compare byte for byte";
  EXPECT_TRUE(linkedProfileFor("").is_null());

  // A write that cannot happen is reported, and the file stays as it was.
  std::filesystem::remove(std::filesystem::path(toWide(inputProfilesPath())));
  // A folder in the file's place makes the write fail even for a user whom file permissions would
  // not stop.
  std::filesystem::create_directories(std::filesystem::path(toWide(inputProfilesPath())));
  EXPECT_FALSE(saveInputProfiles(profiles));
}

}  // namespace
}  // namespace vxshell
