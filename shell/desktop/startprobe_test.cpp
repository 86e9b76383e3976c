/*
 * Checks the summary line of the start probe against data folders in known states. One test goes
 * through folders with absent, good and broken JSON files; the other runs the probe in a forked
 * child whose data folder is mounted read-only. Both cut the line out of the log, blank its
 * duration and compare the rest exactly, so any change to a field's wording or order fails here.
 */
#include "desktop/startprobe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/settings.h"
#include "base/testing/testutil.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vxshell {

namespace {
// The measured time differs from run to run, so " dauer=12ms " becomes " dauer=Nms " before
// comparing. The pattern includes the spaces on both sides, so the field must stay between two
// others.
std::string withoutDuration(std::string line) {
  return std::regex_replace(line, std::regex(" dauer=[0-9]+ms "), " dauer=Nms ");
}
// True if a probe file or a file ending in ".neu" is still in the folder; a file named just ".neu"
// does not count.
bool leftovers(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(toWide(dir)))) {
    const std::string name = toUtf8(e.path().filename().wstring());
    if (name.rfind("startprobe.tmp", 0) == 0 || (name.size() > 4 && name.substr(name.size() - 4) == ".neu")) return true;
  }
  return false;
}
}  // namespace

class StartProbeTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"probe"};
  void SetUp() override { std::filesystem::create_directories(std::filesystem::path(toWide(folders.data))); }
};

TEST_F(StartProbeTest, FreshFolderAndLibraryKinds) {
  startProbe();
  const std::string prefix = "startprobe: dir=" + folders.data + " schreiben=ok ruecklesen=ok dauer=Nms ";
  std::smatch m;
  const std::string log = folders.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("startprobe: [^\n]*"))) << log;
  EXPECT_EQ(withoutDuration(m.str()), prefix + "settings=DEFEKT/FEHLT games=FEHLT");
  EXPECT_FALSE(leftovers(folders.data));

  // The text matters by kind: an object is valid JSON but no list, an empty file counts as
  // missing, and an unclosed bracket is broken.
  const std::pair<const char*, const char*> games[] = {
      {"{}", "games=DEFEKT"}, {"[1,2,3]", "games=ok(3 Spiele)"}, {"", "games=FEHLT"}, {"[", "games=DEFEKT"}};
  // Only top-level keys count: a and b give 2, the nested c adds nothing.
  ASSERT_TRUE(writeFile(settingsPath(), R"({"a":1,"b":{"c":2}})"));
  for (auto [text, field] : games) {
    ASSERT_TRUE(writeFile(joinPath(folders.data, "games.json"), text));
    EXPECT_EQ(withoutDuration(runStartProbe()), prefix + "settings=ok(2 Schluessel) " + field) << text;
  }
  ASSERT_TRUE(writeFile(settingsPath(), "[]"));
  EXPECT_NE(runStartProbe().find(" settings=DEFEKT/FEHLT "), std::string::npos);
  EXPECT_FALSE(leftovers(folders.data));
}

#ifndef _WIN32
// A read-only data folder: a read-only tmpfs mounted over it in a private mount
// namespace of a child process (the tests run as root, which ignores modes).
TEST_F(StartProbeTest, ReadOnlyDataFolder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Mounts are made private first, so that the tmpfs stays in the child's namespace and the
    // parent's data folder remains writable.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folders.data.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      out = "SKIP";
    } else {
      startProbe();
      out = folders.log();
    }
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without running destructors or exit handlers, which belong to the parent's copy of
    // the test.
    _exit(0);
  }
  // The read loop ends only when every write end is closed, including the parent's own.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Drain the pipe before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out == "SKIP") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_NE(out.find("writeFile FEHLGESCHLAGEN (open) err="), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("startprobe: [^\n]*"))) << out;
  EXPECT_EQ(withoutDuration(m.str()), "startprobe: dir=" + folders.data +
                                          " schreiben=FEHLER ruecklesen=FEHLER dauer=Nms settings=DEFEKT/FEHLT "
                                          "games=FEHLT");
}
#endif

}  // namespace vxshell
