#include "base/streamlog.h"

#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <set>

#include "base/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return toUtf8(std::wstring_view(buf, n));
#else
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
#endif
}

// The test binary doubles as the child program, so the same cases run on
// both platforms.
std::string child(const std::string& args) { return "\"" + selfPath() + "\" --child " + args; }

int childMain(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "echo") {
    std::printf("%s\n", argc > 3 ? argv[3] : "");
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 60000));
  } else if (mode == "delayed") {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("spaetes-wort\n");
  } else if (mode == "stderr") {
    std::fprintf(stderr, "nur-fehlerausgabe\n");
  } else if (mode == "spew") {
    std::string block(65536, 'x');
    for (;;)
      if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 0;
  }
  std::fflush(stdout);
  return 0;
}

#ifndef _WIN32
// Process ids whose command line is exactly `argv` joined by NULs.
std::set<int> processesWithCommandLine(const std::string& cmdline) {
  std::set<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string s = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (s == cmdline) {
      // A zombie keeps no command line, so a match is a live process.
      pids.insert(pid);
    }
  }
  ::closedir(d);
  return pids;
}
#endif

class StreamLogTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"streamlog"};
};

}  // namespace

TEST_F(StreamLogTest, LinesAreTimeStampedAndWhole) {
  appendStreamLog("start: eins");
  appendStreamLog("zwei\ndrei");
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
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) appendStreamLog(body);
    });
  for (auto& th : threads) th.join();
  std::istringstream in(folders.log());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 210u) << line;
    const std::string body = line.substr(10);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(RunCaptured, CollectsStandardOutputOnly) {
  EXPECT_NE(runCaptured(child("echo hallo"), 3000).find("hallo"), std::string::npos);
  EXPECT_NE(runCaptured(child("delayed"), 8000).find("spaetes-wort"), std::string::npos);
  EXPECT_EQ(runCaptured(child("stderr"), 3000), "");
  const auto t0 = Clock::now();
  EXPECT_EQ(runCaptured("varnix-no-such-program-xyz --flag", 3000), "");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(runCaptured("", 3000), "");
}

TEST(RunCaptured, TimeOutEndsTheChild) {
  const auto t0 = Clock::now();
  EXPECT_EQ(runCaptured(child("sleep 60000"), 3000), "");
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(RunCaptured, OutputStopsAtTheCap) {
  const auto t0 = Clock::now();
  const std::string out = runCaptured(child("spew"), 60000);
  EXPECT_EQ(out.size(), kRunCapturedLimit);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
}

#ifndef _WIN32
TEST(RunCaptured, TimeOutEndsTheWholeProcessGroup) {
  const std::string sleepCmd = std::string("sleep\0") + "60" + std::string("\0", 1);
  const auto before = processesWithCommandLine(sleepCmd);
  const auto t0 = Clock::now();
  EXPECT_EQ(runCaptured("sleep 60", 3000), "");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4500));
  // A grandchild started through a shell goes with the group.
  const std::string grand = std::string("sleep\0") + "61" + std::string("\0", 1);
  const auto beforeGrand = processesWithCommandLine(grand);
  EXPECT_EQ(runCaptured({"/bin/sh", "-c", "sleep 61 & sleep 62"}, 1000), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int pid : processesWithCommandLine(sleepCmd)) EXPECT_TRUE(before.count(pid)) << "left over: " << pid;
  for (int pid : processesWithCommandLine(grand)) EXPECT_TRUE(beforeGrand.count(pid)) << "left over: " << pid;
}
#endif

TEST(CommandLine, SplitsAtBlanksAndQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCommandLine("a b  c"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitCommandLine("\"C:\\Program Files\\x.exe\" -n \"\""), (V{"C:\\Program Files\\x.exe", "-n", ""}));
  EXPECT_EQ(splitCommandLine("  "), V{});
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
  return testutil::runIsolatedTests(argc, argv);
}
