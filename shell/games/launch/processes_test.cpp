// The process lookups against real processes: copies of the stand-in game under
// a game's name, in a game folder and in a sibling folder of a similar name.
#include "games/launch/processes.h"

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/process/childprocess.h"
#include "base/testing/testutil.h"
#include "games/launch/launch_testutil.h"

namespace vxshell {

namespace {

namespace fs = std::filesystem;
using testutil::waitUntil;

TEST(ProcessLookup, FindsACopyByNameInAnyCaseAndByFolderButNotInASiblingFolder) {
  const std::string root = testutil::freshDir("procs");
  const std::string foo = joinPath(root, "Foo");
  const std::string sibling = copyStandin(joinPath(root, "Foobar"), "LookupSibling.exe");
  const std::string game = copyStandin(joinPath(foo, "bin"), "LookupMoon.exe");
  StandinRun siblingRun(sibling);
  ASSERT_TRUE(waitUntil([] { return isProcessRunning("LOOKUPSIBLING.exe"); }));
  // Only the sibling runs: "Foo" is a folder of its own, not a prefix.
  EXPECT_FALSE(isProcessRunningUnder(foo));
  EXPECT_EQ(findPidUnderFolder(foo), 0u);
  StandinRun gameRun(game);
  ASSERT_TRUE(waitUntil([] { return isProcessRunning("lookupmoon.EXE"); }));
  EXPECT_TRUE(runningExeNames().count("lookupmoon.exe"));
  EXPECT_EQ(findPidByExeName("LookupMoon.exe"), gameRun.pid());
  EXPECT_TRUE(isProcessRunningUnder(joinPath(root, "FOO")));  // letters in any case
  EXPECT_EQ(findPidUnderFolder(foo + std::string(1, kPathSeparator)), gameRun.pid());
  EXPECT_EQ(findPidUnderFolder(joinPath(root, "Foobar")), siblingRun.pid());
  EXPECT_FALSE(isProcessRunning("lookupmoon"));
  EXPECT_EQ(findPidByExeName("no-such-game.exe"), 0u);
  gameRun.stop();
  siblingRun.stop();
  EXPECT_TRUE(waitUntil([] { return !isProcessRunning("lookupmoon.exe"); }));
  fs::remove_all(fsPath(root));
}

std::atomic<int> exitCalls{0};
void countExit() { ++exitCalls; }

TEST(ProcessLookup, AnExitWaitFiresOnceWhenTheProcessEnds) {
  const std::string root = testutil::freshDir("procs");
  StandinRun run(copyStandin(root, "LookupWaited.exe"));
  ASSERT_TRUE(waitUntil([] { return isProcessRunning("lookupwaited.exe"); }));
  exitCalls = 0;
  std::unique_ptr<ExitWait> wait = ExitWait::start(findPidByExeName("lookupwaited.exe"), countExit);
  ASSERT_NE(wait, nullptr);
  EXPECT_FALSE(wait->exited());
  run.stop();
  EXPECT_TRUE(waitUntil([] { return exitCalls.load() == 1; }));
  EXPECT_TRUE(wait->exited());
  wait.reset();
  EXPECT_EQ(exitCalls.load(), 1);
  // No process, no wait.
  EXPECT_EQ(ExitWait::start(0, countExit), nullptr);
  EXPECT_EQ(ExitWait::start(0x7FFFFFF0u, countExit), nullptr);
  fs::remove_all(fsPath(root));
}

TEST(ProcessLookup, ExeNamesOfLibraryPaths) {
  const std::string root = testutil::freshDir("procs");
  const std::string broken = joinPath(root, "Broken Game.lnk");
  ASSERT_TRUE(writeFile(broken, "not a shell link"));
  const struct {
    std::string path, name;
  } cases[] = {
      {"C:\\Games\\Moonrise\\Moonrise.EXE", "Moonrise.EXE"},
      {"/home/p/Games/moonrise/moonrise.x86_64", "moonrise.x86_64"},
      {joinPath(root, "Never There.lnk"), "Never There.exe"},  // cannot be loaded: the stem
      {broken, "Broken Game.exe"},                               // no target in it: the stem
      {joinPath(root, "Upper.LNK"), "Upper.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(exeNameFor(c.path), c.name) << c.path;
  fs::remove_all(fsPath(root));
}

}  // namespace

}  // namespace vxshell
