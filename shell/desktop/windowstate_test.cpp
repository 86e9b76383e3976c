/*
 * Checks the scaling, the stored text, the save rules and the reading at start with made-up
 * placements, so those cases need no window. The fixture sets the global mainWindowShown, without
 * which saves only log, and clears it again after each test. Expected texts and log lines are
 * compared literally, so a change in wording, key order or indent shows up here. On Windows a
 * further test takes a real window through reading and saving.
 */
#include "desktop/windowstate.h"

#include <gtest/gtest.h>

#include "host/appstate.h"
#include "base/testing/testutil.h"

namespace vxshell {

using nlohmann::json;

TEST(WindowState, MulDivRoundsToNearest) {
  EXPECT_EQ(mulDiv(1350, 96, 144), 900);
  EXPECT_EQ(mulDiv(1, 1, 2), 1);
  EXPECT_EQ(mulDiv(-1, 1, 2), -1);
  EXPECT_EQ(mulDiv(-150, 96, 144), -100);
  EXPECT_EQ(mulDiv(5, 96, 0), -1);
  EXPECT_EQ(mulDiv(1001, 96, 120), 801);  // 800.8
}

TEST(WindowState, PlacementToFile) {
  WindowPlacement p;
  p.showCmd = 1;
  p.left = 150;
  p.top = 75;
  p.right = 150 + 1350;
  p.bottom = 75 + 900;
  p.dpi = 144;  // 150 %
  // 1350 by 900 device pixels at 144 DPI make 900 by 600 in stored units, and 150,75 becomes
  // 100,50.
  EXPECT_EQ(windowStateText(windowStateObject(p)),
            "{\n  \"height\": 600,\n  \"maximized\": false,\n  \"width\": 900,\n  \"x\": 100,\n  \"y\": 50\n}");
  p.showCmd = 3;
  EXPECT_TRUE(windowStateObject(p)["maximized"].get<bool>());
  // Minimized alone is not maximized; the flag set further down decides.
  p.showCmd = 2;
  EXPECT_FALSE(windowStateObject(p)["maximized"].get<bool>());
  p.flags = 2;  // minimized from maximized
  EXPECT_TRUE(windowStateObject(p)["maximized"].get<bool>());
  p.dpi = 0;  // counts as 96
  // With no scaling the width stays at its 1350 device pixels.
  EXPECT_EQ(windowStateObject(p)["width"], 1350);
}

class WindowStateFileTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"winstate"};
  void SetUp() override { mainWindowShown = true; }
  void TearDown() override { mainWindowShown = false; }
};

TEST_F(WindowStateFileTest, SaveWritesExactlyAndLogs) {
  // Fields in order: showCmd, flags, left, top, right, bottom, dpi, visible.
  WindowPlacement p{1, 0, 150, 75, 1500, 975, 144, true};
  saveWindowStateFrom(p, "aenderung");
  EXPECT_EQ(readTextFile(windowStateFilePath()),
            "{\n  \"height\": 600,\n  \"maximized\": false,\n  \"width\": 900,\n  \"x\": 100,\n  \"y\": 50\n}");
  EXPECT_NE(folders.log().find("fensterzustand gespeichert (aenderung): max=0 showCmd=1 sichtbar=1\n"),
            std::string::npos)
      << folders.log();
  // A placement that cannot be read: nothing written, nothing logged.
  const std::string logBefore = folders.log();
  saveWindowStateFrom(std::nullopt, "beenden");
  EXPECT_EQ(folders.log(), logBefore);
}

TEST_F(WindowStateFileTest, NeverShownKeepsTheOldFile) {
  ASSERT_TRUE(writeFile(windowStateFilePath(), "{\"width\": 1234}"));
  mainWindowShown = false;
  // A complete maximized placement, so nothing but the flag can stop this save.
  WindowPlacement p{3, 0, 0, 0, 800, 600, 96, false};
  saveWindowStateFrom(p, "beenden");
  // The null window does not matter here: saveWindowState tests the flag before it reads the
  // window.
  saveWindowState(nullptr, "queryendsession");
  EXPECT_EQ(readTextFile(windowStateFilePath()), "{\"width\": 1234}");
  const std::string log = folders.log();
  EXPECT_NE(log.find("fensterzustand NICHT gespeichert (beenden): Fenster in dieser Sitzung nie gezeigt\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fensterzustand NICHT gespeichert (queryendsession): Fenster in dieser Sitzung nie gezeigt\n"),
            std::string::npos);
}

TEST_F(WindowStateFileTest, ReadingAtStart) {
  // pos and max are the expected hasPosition and maximized; line is the log text after its fixed
  // prefix.
  struct Case {
    const char* text;
    const char* line;
    int w, h;
    bool pos;
    bool max;
  };
  const Case cases[] = {
      {"", "DATEI FEHLT/UNLESBAR", 900, 600, false, false},
      {"[]", "NICHT PARSEBAR (2 Bytes)", 900, 600, false, false},
      {"{broken", "NICHT PARSEBAR (7 Bytes)", 900, 600, false, false},
      {R"({"x":10,"y":20})", "max=0 900x600@10,20", 900, 600, true, false},
      {R"({"x":10})", "max=0 900x600@10,-1", 900, 600, false, false},
      {R"({"width":1000,"height":700,"x":-5,"y":3,"maximized":true})", "max=1 1000x700@-5,3", 1000, 700, true,
       true},
      // Mistyped values fall back to their defaults; a fraction is cut.
      {R"({"width":"wide","height":1.5,"x":"1","y":2,"maximized":1})", "max=0 900x1@-1,2", 900, 1, false, false},
  };
  // Accepts every rectangle, so hasPosition depends on the two keys alone.
  auto anywhere = [](int, int, int, int) { return true; };
  for (const auto& c : cases) {
    // The empty text stands for a missing file, so the file is removed and not written empty.
    if (*c.text) ASSERT_TRUE(writeFile(windowStateFilePath(), c.text));
    else removeFile(windowStateFilePath());
    // At 96 DPI the scale is 1, so the expected sizes equal the stored numbers.
    const StartGeometry s = readStartGeometry(readTextFile(windowStateFilePath()), 96, anywhere);
    EXPECT_EQ(s.width, c.w) << c.text;
    EXPECT_EQ(s.height, c.h) << c.text;
    EXPECT_EQ(s.hasPosition, c.pos) << c.text;
    EXPECT_EQ(s.maximized, c.max) << c.text;
    EXPECT_EQ(s.logLine, std::string("fensterzustand geladen: ") + c.line) << c.text;
  }
}

#ifdef _WIN32
}  // namespace vxshell
#include <windows.h>
namespace vxshell {

// A real window: its placement read back, saved and applied again.
TEST_F(WindowStateFileTest, Win32WindowRoundTrip) {
  HWND w = CreateWindowExW(0, L"STATIC", L"Varnix", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (!w) GTEST_SKIP() << "no window station here";
  WINDOWPLACEMENT wp{};
  wp.length = sizeof(wp);
  // Minimized with the restore flag: the saved rectangle must be the normal one, and maximized
  // must come out true.
  wp.showCmd = SW_SHOWMINIMIZED;
  wp.flags = WPF_RESTORETOMAXIMIZED;
  wp.rcNormalPosition = RECT{150, 75, 150 + 675, 75 + 450};
  ASSERT_TRUE(SetWindowPlacement(w, &wp));
  auto p = readWindowPlacement(w);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->left, 150);
  EXPECT_EQ(p->right - p->left, 675);
  saveWindowState(w, "endsession");
  const json saved = json::parse(readTextFile(windowStateFilePath()));
  // The window's own DPI goes into the expectation, so the test holds at any display scale.
  const int dpi = static_cast<int>(p->dpi);
  EXPECT_EQ(saved["width"], mulDiv(675, 96, dpi));
  EXPECT_EQ(saved["height"], mulDiv(450, 96, dpi));
  EXPECT_EQ(saved["x"], mulDiv(150, 96, dpi));
  EXPECT_EQ(saved["maximized"], true) << "minimized from maximized";
  DestroyWindow(w);
}
#endif

}  // namespace vxshell
