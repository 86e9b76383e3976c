// Valve's text format and the portable parsers of the scan's places.
#include "games/stores/vdf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "games/stores/gameroots.h"
#include "games/stores/steamclient.h"

namespace vxshell {

namespace {

// Each row runs the whole path from text to value through vdfValue, so a row fails if either the
// parsing or the search is wrong.
TEST(Vdf, ValueOfAKey) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // An empty value does not end the search: the fourth row passes over "name" "" and finds "Later"
  // in the nested block. A block named "name" has no string value and an unterminated string
  // yields none, so both give "". A leading UTF-8 byte order mark must not become part of the
  // first key.
  const Case cases[] = {
      {R"("AppState" { "name" "Star \"Pilot\" 2" })", "name", "Star \"Pilot\" 2"},
      {R"("a" { "path" "C:\\Games\\Steam" })", "path", "C:\\Games\\Steam"},
      {R"("a" { "NAME" "Upper" })", "name", "Upper"},
      {R"("a" { "name" "" "sub" { "name" "Later" } })", "name", "Later"},
      {R"("a" { "name" "x" } "name" "y")", "name", "x"},
      {"// comment \"name\" \"no\"\n\"a\" { \"name\" \"yes\" [$WIN32] }", "name", "yes"},
      {R"("a" { "other" "name" "name" "value" })", "name", "value"},  // a value is no key
      {"\"a\" { \"name\" \"tab\\there\" }", "name", "tab\there"},
      {R"("a" { name bare })", "name", "bare"},
      {R"("a" { "name" "unterminated)", "name", ""},
      {R"("a" { "name" { } })", "name", ""},
      {"\xEF\xBB\xBF\"name\" \"bom\"", "name", "bom"},
      {"", "name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vdfValue(c.text, c.key), c.value);
  }
}

TEST(Vdf, BrokenAndDeepTextsEndCleanly) {
  // Pairs before the fault stay readable; nesting beyond the limit is passed over.
  EXPECT_EQ(vdfValue(R"("a" { "name" "kept" } } } { "x")", "name"), "kept");
  // Opens 100000 blocks and closes none, far beyond kVdfMaxDepth (32). A parser that recursed once
  // per brace without a limit could run out of stack here.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "\"k\" {";
  EXPECT_EQ(vdfValue(deep, "name"), "");
  // Forty blocks inside "outer" exceed the limit of 32, so "deep" is dropped. The braces of
  // dropped blocks still have to be matched, or "after", which follows forty closing braces, would
  // not be read as a pair of "outer".
  std::string nested = "\"outer\" { \"name\" \"top\" ";
  for (int i = 0; i < 40; ++i) nested += "\"k\" { ";
  nested += "\"deep\" \"x\" ";
  for (int i = 0; i < 40; ++i) nested += "} ";
  nested += "\"after\" \"y\" }";
  EXPECT_EQ(vdfValue(nested, "after"), "y");
  EXPECT_EQ(vdfValue(nested, "deep"), "");
}

TEST(Vdf, LibraryPathsOfBothFormsOfTheList) {
  // Only numbered entries count: "contentstatsid" is passed over, and "2" adds nothing because its
  // block has no path. Entry "1" shows that the key "PATH" matches in any case.
  const char* current = R"("libraryfolders"
{
	"0" { "path" "C:\\Program Files (x86)\\Steam" "label" "" "apps" { "228980" "1" } }
	"1" { "label" "x" "PATH" "D:\\SteamLibrary" }
	"contentstatsid" "-1"
	"2" { "label" "no path" }
})";
  EXPECT_EQ(vdfLibraryPaths(current),
            (std::vector<std::string>{"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}));
  // In the older form the value itself is the folder, so the number as key is all that tells "1"
  // from "TimeNextStatsReport".
  const char* old = R"("LibraryFolders"
{
	"TimeNextStatsReport" "1700000000"
	"ContentStatsID" "-4711"
	"1" "D:\\Games\\Steam"
	"2" "E:\\Steam \"Zwei\""
})";
  EXPECT_EQ(vdfLibraryPaths(old), (std::vector<std::string>{"D:\\Games\\Steam", "E:\\Steam \"Zwei\""}));
  EXPECT_TRUE(vdfLibraryPaths("\"libraryfolders\" \"notablock\"").empty());
}

TEST(SteamRegistryFile, AppValues) {
  const char* text = R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"language" "german"
					"apps"
					{
						"440" { "installed" "1" "Running" "1" }
						"570" { "Running" "0" }
					}
				}
			}
		}
	}
})";
  // A missing app gives nullopt, which callers can tell from a stored "0". The value name is
  // matched without regard to case, as "running" for app 570 shows.
  EXPECT_EQ(steamRegistryFileValue(text, "440", "Running"), "1");
  EXPECT_EQ(steamRegistryFileValue(text, "570", "running"), "0");
  EXPECT_EQ(steamRegistryFileValue(text, "730", "Running"), std::nullopt);
  EXPECT_EQ(steamRegistryFileValue(text, "440", "installed"), "1");
  EXPECT_EQ(steamRegistryFileValue("kaputt {", "440", "Running"), std::nullopt);
  EXPECT_TRUE(isSteamAppId("440"));
  // Besides text that is not all digits, a number of eleven digits is refused.
  for (const char* bad : {"", "44a", "..\\x", "12345678901", "-1"}) EXPECT_FALSE(isSteamAppId(bad)) << bad;
}

TEST(DriveRoots, LettersOfTheMask) {
  // With an empty mask the first letter is still listed when the last argument is true; with false
  // the result stays empty.
  EXPECT_EQ(driveRootsOfMask(0, 'C', true), std::vector<std::string>{"C:\\"});
  EXPECT_EQ(driveRootsOfMask(0, 'A', false), std::vector<std::string>{});
  // Bit n stands for the letter 'A' + n, so bits 0, 2, 3 and 25 are A, C, D and Z. Starting at 'C'
  // leaves A out.
  const std::uint32_t aCdZ = 1u | (1u << 2) | (1u << 3) | (1u << 25);
  EXPECT_EQ(driveRootsOfMask(aCdZ, 'C', true), (std::vector<std::string>{"C:\\", "D:\\", "Z:\\"}));
  EXPECT_EQ(driveRootsOfMask(aCdZ, 'A', false), (std::vector<std::string>{"A:\\", "C:\\", "D:\\", "Z:\\"}));
  EXPECT_EQ(driveRootsOfMask(1u | 2u, 'C', true), std::vector<std::string>{"C:\\"});  // floppies only
}

TEST(DriveRoots, LocalMountPointsOfMountinfo) {
  // The doubled backslash puts \040 into the text, mountinfo's octal escape for a space. /home
  // appears twice but is expected once, and the proc, tmpfs, squashfs and nfs4 mounts, the
  // relative path and the two incomplete lines are left out.
  const char* mountinfo =
      "22 1 259:2 / /home rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "23 28 0:21 / /proc rw,nosuid - proc proc rw\n"
      "28 0 259:1 / / rw,relatime shared:1 - btrfs /dev/nvme0n1p1 rw\n"
      "30 28 0:25 / /tmp rw - tmpfs tmpfs rw\n"
      "31 28 8:17 / /mnt/Spiele\\040SSD rw - ntfs3 /dev/sdb1 rw\n"
      "32 28 8:18 / /media/usb rw - fuseblk /dev/sdc1 rw\n"
      "33 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "34 28 259:2 /sub /home rw - ext4 /dev/nvme0n1p2 rw\n"
      "35 28 0:40 / /net rw - nfs4 server:/x rw\n"
      "broken line\n"
      "36 28 8:1 / relative rw - ext4 /dev/sda1 rw\n"
      "37 28 8:1 / /short - ext4\n";
  // "/" is expected first although its line comes third; the others keep the order of the text.
  EXPECT_EQ(localMountPoints(mountinfo),
            (std::vector<std::string>{"/", "/home", "/mnt/Spiele SSD", "/media/usb"}));
  EXPECT_TRUE(localMountPoints("").empty());
}

}  // namespace

}  // namespace vxshell
