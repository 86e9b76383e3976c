/*
 * Checks the log's line format and that parallel callers do not mix their lines, by reading the
 * written file back line by line.
 */
#include "base/streamlog.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"

namespace vxshell {

namespace {

class StreamLogTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"streamlog"};
};

}  // namespace

TEST_F(StreamLogTest, LinesAreTimeStampedAndWhole) {
  appendStreamLog("start: eins");
  appendStreamLog("zwei\ndrei");
  // The explicit length 8 carries the NUL and "nach" into the call; a plain literal would already
  // end at "vor" and leave the cut untested.
  appendStreamLog(std::string_view("vor\0nach", 8));
  const std::string log = folders.log();
  std::istringstream in(log);
  std::string l1, l2, l3, l4;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d  )");
  EXPECT_TRUE(std::regex_search(l1, stamp)) << l1;
  // The stamp takes 10 characters: 8 for HH:MM:SS and two blanks.
  EXPECT_EQ(l1.substr(10), "start: eins");
  EXPECT_EQ(l2.substr(10), "zwei");
  EXPECT_EQ(l3, "drei");  // the stamp stands only before the first part
  EXPECT_EQ(l4.substr(10), "vor");
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

TEST_F(StreamLogTest, ThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // One letter per thread, so a mixed line would show a second letter.
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) appendStreamLog(body);
    });
  for (auto& th : threads) th.join();
  std::istringstream in(folders.log());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // 10 characters of stamp plus the 200 of the body; a torn or joined line would have another
    // length.
    ASSERT_EQ(line.size(), 210u) << line;
    const std::string body = line.substr(10);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  // 8 threads with 300 lines each make 2400, so no line got lost.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace vxshell
