// Tests of the command runner (runCaptured) and the command-line splitter.
#include "base/process/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/testing/testutil.h"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace vxshell {

namespace {

using Clock = std::chrono::steady_clock;

// The test binary doubles as the child program, so the same cases run on
// both platforms.
std::string child(const std::string& args) { return "\"" + currentExecutablePath() + "\" --child " + args; }

// Child side of the tests: argv[2] picks the behaviour and argv[3] is its optional value. An
// unknown or missing mode prints nothing and exits with 0.
int childMain(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "echo") {
    std::printf("%s\n", argc > 3 ? argv[3] : "");
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 60000));
  } else if (mode == "delayed") {
    std::fflush(stdout);
    // The silent second makes the runner pass through several empty polls first, so this mode
    // shows that an empty read is not taken for the end of the output.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("spaetes-wort\n");
  } else if (mode == "stderr") {
    std::fprintf(stderr, "nur-fehlerausgabe\n");
  } else if (mode == "spew") {
    std::string block(65536, 'x');
    // Leaves the loop only when a write fails; otherwise the runner has to end this child.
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
    // atoi gives 0 for entries that don't start with a number, such as "self", and the next line
    // skips those.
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

}  // namespace

TEST(RunCaptured, CollectsStandardOutputOnly) {
  // Searched for rather than compared, because the line end after the word differs: stdout is in
  // text mode on Windows.
  EXPECT_NE(runCaptured(child("echo hallo"), 3000).find("hallo"), std::string::npos);
  EXPECT_NE(runCaptured(child("delayed"), 8000).find("spaetes-wort"), std::string::npos);
  EXPECT_EQ(runCaptured(child("stderr"), 3000), "");
  const auto t0 = Clock::now();
  EXPECT_EQ(runCaptured("varnix-no-such-program-xyz --flag", 3000), "");
  // Half the time-out as the bound: a program that can't be started must return at once, not by
  // waiting until the time runs out.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(runCaptured("", 3000), "");
}

TEST(RunCaptured, TimeOutEndsTheChild) {
  const auto t0 = Clock::now();
  EXPECT_EQ(runCaptured(child("sleep 60000"), 3000), "");
  const auto took = Clock::now() - t0;
  // The lower bound shows that the runner really waited for the silent child, the upper one that
  // it did not sit through the 60 s sleep.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(RunCaptured, OutputStopsAtTheCap) {
  const auto t0 = Clock::now();
  const std::string out = runCaptured(child("spew"), 60000);
  // The readers check the cap before a read, not after it, so the last chunk can overshoot by up
  // to 8 KiB. The exact size shows that the excess is cut off.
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
  // A non-interactive shell keeps its background job in its own process group, so the kill sent to
  // the group at the time-out reaches the shell and both sleeps.
  EXPECT_EQ(runCaptured({"/bin/sh", "-c", "sleep 61 & sleep 62"}, 1000), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int pid : processesWithCommandLine(sleepCmd)) EXPECT_TRUE(before.count(pid)) << "left over: " << pid;
  for (int pid : processesWithCommandLine(grand)) EXPECT_TRUE(beforeGrand.count(pid)) << "left over: " << pid;
}
#endif

TEST(CommandLine, SplitsAtBlanksAndQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCommandLine("a b  c"), (V{"a", "b", "c"}));
  // Backslashes pass through as plain characters, the blank inside the quotes does not split, and
  // the empty pair of quotes counts as an argument.
  EXPECT_EQ(splitCommandLine("\"C:\\Program Files\\x.exe\" -n \"\""), (V{"C:\\Program Files\\x.exe", "-n", ""}));
  EXPECT_EQ(splitCommandLine("  "), V{});
}

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  // Must come before the test runner: without this branch each child(...) command would start the
  // tests again instead of acting as the child.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
  return testutil::runIsolatedTests(argc, argv);
}
