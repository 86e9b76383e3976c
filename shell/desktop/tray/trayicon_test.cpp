#include "desktop/tray/trayicon.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fileutil.h"
#include "host/testutil_uiloop.h"

namespace vxshell {

using nlohmann::json;

TEST(TrayBalloon, Texts) {
  EXPECT_EQ(updateBalloonTitle("1.4.0", true), "Varnix 1.4.0 installiert");
  EXPECT_EQ(updateBalloonTitle("1.4.0", false), "Varnix 1.4.0 verfügbar");
  EXPECT_EQ(updateBalloonText(true), "Ein Neustart aktiviert das Update. Hier klicken für das Neustart-Angebot.");
  EXPECT_EQ(updateBalloonText(false), "Ein Update steht bereit. Hier klicken, um es anzuzeigen.");
  // A long version is cut so that the whole title fits 63 UTF-16 units and keeps its suffix.
  const std::string longTitle = updateBalloonTitle(std::string(100, '9'), false);
  EXPECT_EQ(toWide(longTitle).size(), 63u);
  EXPECT_EQ(longTitle.substr(longTitle.size() - 11), " verfügbar");
  // No character is split: the emoji needs two UTF-16 units and only one is left.
  EXPECT_EQ(updateBalloonTitle(std::string(43, 'x') + "\xF0\x9F\x98\x80\xE2\x82\xAC", true),
            "Varnix " + std::string(43, 'x') + " installiert");
  EXPECT_EQ(updateBalloonTitle(std::string(42, 'x') + "\xF0\x9F\x98\x80\xE2\x82\xAC", true),
            "Varnix " + std::string(42, 'x') + "\xF0\x9F\x98\x80 installiert");
}

// The platform halves' notifications reach the main window as WM_SHELL_TRAY.
TEST(TrayEvents, NotificationsArePostedToTheMainWindow) {
  testutil::MainWindowCapture window;
  trayNotify(kTrayEventLeftUp);
  trayNotify(kTrayEventBalloonClick);
  trayNotify(kTrayEventMenuCommand, 2);
  EXPECT_EQ(window.takeTrayEvents(), (std::vector<std::pair<std::int64_t, int>>{
                                         {kTrayEventLeftUp, 0}, {kTrayEventBalloonClick, 0}, {kTrayEventMenuCommand, 2}}));
}

TEST(TrayIcon, RemoveWithoutIconDoesNothing) {
  trayIconRemove();
  EXPECT_FALSE(trayIconVisible());
}

#ifdef _WIN32
// Needs a notification area (under Wine: a display); skipped without one.
TEST(TrayIcon, AddTwiceOneIconThenRemove) {
  trayIconAdd();
  if (!trayIconVisible()) GTEST_SKIP() << "no notification area here";
  trayIconAdd();
  EXPECT_TRUE(trayIconVisible());
  showUpdateBalloon("3.1.0", true);
  EXPECT_TRUE(updateBalloonPending());
  setUpdateBalloonPending(false);
  trayIconRemove();
  EXPECT_FALSE(trayIconVisible());
}
#endif

}  // namespace vxshell
