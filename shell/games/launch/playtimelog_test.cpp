// The play-time log: UTC stamps with milliseconds whatever the time zone, whole
// lines from concurrent writers, folders with non-ASCII names, a missing folder.
#include "games/launch/playtimelog.h"

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/launch/launch_testutil.h"

namespace vxshell {

namespace {

namespace fs = std::filesystem;

// Seconds since 1970 of a UTC calendar date and time.
long long epochOf(int y, int mo, int d, int h, int mi, int s) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= mo <= 2;
  // Rounds towards minus infinity for negative years too, which keeps yoe within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // Days since 1 March: that day itself gives 2 / 5 + 0 = 0, and 1 January gives (153 * 10 + 2) /
  // 5 + 0 = 306.
  const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count: y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080, and 4 * 146097 + 135080 = 719468, so that date gives 0.
  return (era * 146097 + doe - 719468) * 86400 + h * 3600 + mi * 60 + s;
}

// An unfinished last line is marked instead of dropped, so a cut-off write fails the pattern
// checks: "a\nb" gives "a" and "b<no line feed>". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(PlaytimeLog, LinesAreStampedInUtcWithMillisecondsWhateverTheTimeZone) {
  const std::string dir = testutil::freshDir("playtime");
  // Far from UTC in both directions; the stamp must not move with them.
  for (const char* tz : {"XYZ-13", "ABC+11"}) {
    // The sign in a TZ value is reversed: "XYZ-13" is 13 hours ahead of UTC and "ABC+11" is 11
    // hours behind.
    testutil::setEnv("TZ", tz);
    const std::time_t before = std::time(nullptr);
    appendPlaytimeLog(dir, std::string("LAUNCH game.exe kind=direct appid=- ") + tz);
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> all = lines(readTextFile(joinPath(dir, "playtime-log.txt")));
    ASSERT_FALSE(all.empty());
    std::smatch m;
    const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z  (.*)$)");
    // The second round appends to the same file, so the last line is the one this round wrote.
    ASSERT_TRUE(std::regex_match(all.back(), m, stamp)) << all.back();
    const long long t = epochOf(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                                std::stoi(m[5]), std::stoi(m[6]));
    // One second of slack covers differences between the two clock readings, while a stamp in
    // local time would be off by 46800 or 39600 seconds.
    EXPECT_GE(t, static_cast<long long>(before) - 1) << tz;
    EXPECT_LE(t, static_cast<long long>(after) + 1) << tz;
    EXPECT_EQ(m[8].str(), std::string("LAUNCH game.exe kind=direct appid=- ") + tz);
  }
  testutil::unsetEnv("TZ");
  fs::remove_all(fsPath(dir));
}

TEST(PlaytimeLog, ConcurrentWritersLeaveWholeLinesInAFolderWithAnUmlautName) {
  // The non-ASCII characters are written as UTF-8 bytes, so the name does not depend on the
  // encoding the compiler assumes for the source.
  const std::string dir = joinPath(testutil::freshDir("playtime"), "J\xC3\xBCrgen \xC3\x98stergaard \xE6\xB8\xB8\xE6\x88\x8F");
  fs::create_directories(fsPath(dir));
  // Makes 6 * 150 = 900 lines. The pattern below expects a single digit after "w", so kThreads
  // must not exceed 10.
  constexpr int kThreads = 6, kLines = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&dir, t] {
      for (int i = 0; i < kLines; ++i)
        appendPlaytimeLog(dir, "EXTERN erkannt: w" + std::to_string(t) + "-" + std::to_string(i) + ".exe () hdr=false");
    });
  for (std::thread& w : writers) w.join();
  // Read through the wide path: the file must be where the folder's name says.
  const std::vector<std::string> all = lines(readTextFile(joinPath(dir, "playtime-log.txt")));
  // The count shows lost or split lines, and the pattern below shows lines that ran into each
  // other.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  EXTERN erkannt: w\d-\d+\.exe \(\) hdr=false$)");
  for (const std::string& l : all) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // The parent is the fresh directory itself, so both levels go.
  fs::remove_all(fsPath(dir).parent_path());
}

TEST(PlaytimeLog, AMissingFolderLosesTheLineQuietly) {
  const std::string root = testutil::freshDir("playtime");
  const std::string missing = joinPath(root, "gone");
  appendPlaytimeLog(missing, "ENDED - Dauer 5s");
  appendPlaytimeLog("", "ENDED - Dauer 5s");
  // The log must not create the folder it was given; the empty folder name returns before any file
  // is touched.
  EXPECT_FALSE(fs::exists(fsPath(missing)));
  fs::remove_all(fsPath(root));
}

}  // namespace

}  // namespace vxshell
