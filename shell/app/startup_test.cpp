/*
 * Checks start-up against real files in temporary folders and pins the rules that are easy to
 * change by accident. These are which repeated switch wins, how far the folder search climbs, when
 * old data is copied, and how stored window geometry is scaled. The steps within a test build on
 * each other: files added for one expectation remain for the next unless removed, so their order
 * matters.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "host/appstate.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {

// A folder of its own for one test, removed with its contents when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // Clock and random number together keep the names of two folders apart, also within one test.
    path = fs::temp_directory_path() / ("vx-startup-" + std::to_string(tickMs()) + "-" + std::to_string(rand()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw when removal fails, which matters in a
    // destructor.
    fs::remove_all(path, ec);
  }
  // Converts to the platform's separator, so that the text compares equal to the paths the code
  // under test builds.
  std::string str(const std::string& sub = "") const { return sub.empty() ? path.string() : (path / fs::path(sub).make_preferred()).string(); }
  void file(const std::string& sub, const std::string& text = "x") const {
    fs::create_directories((path / sub).parent_path());
    std::ofstream(path / sub, std::ios::binary) << text;
  }
};

TEST(StartOptions, SwitchesAnywhereWithTheirRules) {
  const StartOptions a = parseStartOptions(
      {"prog", "--appdir", "A", "x", "--fps-broker", "--test-conn", "--analyze-dump", "--appdir", "B",
       "varnix://join/1", "--minimized", "varnix://join/2", "--restart-wait", "77", "--restart-wait", "88"});
  EXPECT_EQ(a.brokerMode, "--fps-broker");  // the first broker switch wins, also with --test-
  EXPECT_TRUE(a.selfTest);
  // For --appdir the last value wins, whereas for --restart-wait below the first one is kept.
  EXPECT_EQ(a.appDirArg, "B");
  EXPECT_TRUE(a.minimized);
  EXPECT_EQ(a.deepLinks, (std::vector<std::string>{"varnix://join/1", "varnix://join/2"}));
  EXPECT_TRUE(a.restartWait);
  EXPECT_EQ(a.restartWaitValue, "77");
  // Argument 0 is never examined; trailing switches without a value are ignored.
  const StartOptions b = parseStartOptions({"--fps-broker", "--appdir", "C", "--appdir", "--restart-wait"});
  EXPECT_EQ(b.brokerMode, "");
  // The last --appdir takes whatever follows as its value, even another switch. That switch is
  // then examined itself, but nothing follows it, so restartWait stays false.
  EXPECT_EQ(b.appDirArg, "--restart-wait");
  EXPECT_FALSE(b.restartWait);
  // Near misses: the scheme is case-sensitive, "--test" lacks the final dash, and --minimized must
  // match exactly.
  const StartOptions c = parseStartOptions({"p", "VARNIX://x", "--test", "--minimizedx"});
  EXPECT_TRUE(c.deepLinks.empty());
  EXPECT_FALSE(c.selfTest);
  EXPECT_FALSE(c.minimized);
}

TEST(StartOptions, HandOffPayloadAndProcessIds) {
  EXPECT_EQ(handOffPayload({"prog"}), "");
  EXPECT_EQ(handOffPayload({"prog", "x", "varnix://join/AB12"}), "x varnix://join/AB12");
  // UTF-8 bytes and inner blanks pass unchanged; the blank at the end comes from the empty last
  // argument.
  EXPECT_EQ(handOffPayload({"prog", "\xc3\xa4 b", ""}), "\xc3\xa4 b ");
  // Reading stops at the first character that is not a digit, so " 42x" gives 42 and "abc" gives
  // 0. A minus is kept, and a value above INT_MAX gives 0.
  struct {
    const char* text;
    long pid;
  } cases[] = {{"123", 123}, {" 42x", 42}, {"abc", 0}, {"", 0}, {"-5", -5}, {"99999999999", 0}};
  for (auto& c : cases) EXPECT_EQ(parseProcessId(c.text), c.pid) << c.text;
}

TEST(UiFolder, SearchOrder) {
  TempDir t;
  const std::string exe = t.str("a/b/c/d/e/f/g");  // the executable's folder
  fs::create_directories(exe);
  // Makes the current folder exist without an index.html in it.
  t.file("cwd/placeholder");
  // Nothing anywhere.
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), "");
  // Five parents up is still searched, the sixth folder up is not.
  t.file("a/b/index.html");
  // The six rounds visit g, f, e, d, c and b, so a/b is found in the last one.
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), t.str("a/b"));
  t.file("a/b/c/index.html");
  // The nearer folder wins although a/b still has its own index.html.
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), t.str("a/b/c"));
  fs::remove(t.path / "a/b/c/index.html");
  fs::remove(t.path / "a/b/index.html");
  t.file("a/index.html");
  // Folder a would need a seventh round.
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), "");
  // The executable's own folder comes before its parents.
  t.file("a/b/c/d/e/f/g/index.html");
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), exe);
  // The current folder comes before the executable's.
  t.file("cwd/index.html");
  EXPECT_EQ(findUiFolder("", t.str("cwd"), exe), t.str("cwd"));
  // --appdir wins when it holds index.html (a folder of that name counts), else falls back.
  fs::create_directories(t.path / "ui/index.html");
  EXPECT_EQ(findUiFolder(t.str("ui"), t.str("cwd"), exe), t.str("ui"));
  // The folder "empty" was not created, so the search goes on with the current folder.
  EXPECT_EQ(findUiFolder(t.str("empty"), t.str("cwd"), exe), t.str("cwd"));
}

TEST(DataFolder, MigrationRules) {
  TempDir t;
  const std::string data = t.str("varnix"), legacy = t.str("korvane");
  // No legacy folder: folders made, nothing copied.
  EXPECT_FALSE(prepareDataFolder(data, legacy));
  EXPECT_TRUE(dirExists(joinPath(data, "media")));
  // Legacy folder present: copies the four files and the media files, never overwriting.
  t.file("korvane/games.json", "[1]");
  t.file("korvane/prefs.json", "{\"p\":1}");
  t.file("korvane/app-settings.json", "{}");
  // Not one of the four known names, so it must stay behind.
  t.file("korvane/other.json", "no");
  t.file("korvane/media/a.jpg", "img");
  fs::create_directories(t.path / "korvane/media/sub");
  // The data folder holds prefs.json but no games.json, so copying still runs and must keep this
  // text.
  t.file("varnix/prefs.json", "{\"mine\":1}");
  // True although the old folder has no window-state.json yet: a missing source does not fail the
  // migration.
  EXPECT_TRUE(prepareDataFolder(data, legacy));
  EXPECT_EQ(readTextFile(joinPath(data, "games.json")), "[1]");
  EXPECT_EQ(readTextFile(joinPath(data, "prefs.json")), "{\"mine\":1}");
  EXPECT_FALSE(fileExists(joinPath(data, "other.json")));
  EXPECT_EQ(readTextFile(joinPath(joinPath(data, "media"), "a.jpg")), "img");
  EXPECT_FALSE(dirExists(joinPath(joinPath(data, "media"), "sub")));
  // games.json now exists: no second migration.
  t.file("korvane/window-state.json", "{}");
  EXPECT_FALSE(prepareDataFolder(data, legacy));
  EXPECT_FALSE(fileExists(joinPath(data, "window-state.json")));
  // Legacy folder equal to the data folder: none.
  TempDir u;
  // The call itself creates the folder first, so the old folder does exist by then, and it is the
  // equality test that stops the copying.
  EXPECT_FALSE(prepareDataFolder(u.str("same"), u.str("same")));
}

TEST(StartGeometry, LogLinesScalingAndPlacement) {
  // These replace the monitor check, so the result does not depend on the screens of the test
  // machine.
  auto anywhere = [](int, int, int, int) { return true; };
  auto nowhere = [](int, int, int, int) { return false; };
  StartGeometry g = readStartGeometry("", 96, anywhere);
  EXPECT_EQ(g.logLine, "fensterzustand geladen: DATEI FEHLT/UNLESBAR");
  EXPECT_EQ(g.width, 900);
  EXPECT_FALSE(g.hasPosition);
  g = readStartGeometry("{broken", 96, anywhere);
  EXPECT_EQ(g.logLine, "fensterzustand geladen: NICHT PARSEBAR (7 Bytes)");
  g = readStartGeometry("[1]", 96, anywhere);
  // Valid JSON that is not an object is reported like broken text, with its length in bytes.
  EXPECT_EQ(g.logLine, "fensterzustand geladen: NICHT PARSEBAR (3 Bytes)");
  g = readStartGeometry(R"({"width":900,"height":600})", 144, anywhere);
  // 144 dpi is 1.5 times 96, so 900x600 becomes 1350x900. The log line keeps the stored size and
  // shows -1 for a missing position.
  EXPECT_EQ(g.width, 1350);
  EXPECT_EQ(g.height, 900);
  EXPECT_EQ(g.logLine, "fensterzustand geladen: max=0 900x600@-1,-1");
  g = readStartGeometry(R"({"x":10})", 96, anywhere);  // x without y: default position
  EXPECT_FALSE(g.hasPosition);
  g = readStartGeometry(R"({"x":100,"y":50,"width":800,"height":500,"maximized":true})", 120, anywhere);
  EXPECT_TRUE(g.hasPosition);
  // At 120 dpi the factor is 1.25: 100 becomes 125, and 50 becomes 62.5, which is rounded to 63.
  EXPECT_EQ(g.x, 125);
  EXPECT_EQ(g.y, 63);
  EXPECT_TRUE(g.maximized);
  EXPECT_EQ(g.logLine, "fensterzustand geladen: max=1 800x500@100,50");
  g = readStartGeometry(R"({"x":-5000,"y":-5000,"width":700,"height":500})", 96, nowhere);
  EXPECT_FALSE(g.hasPosition);  // on no monitor: default position, stored size
  EXPECT_EQ(g.width, 700);
}

}  // namespace

}  // namespace vxshell
