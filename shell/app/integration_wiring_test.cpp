#include "app/integration_wiring.h"

#include <gtest/gtest.h>

#include "desktop/hotkeys.h"
#include "desktop/startprobe.h"
#include "app/window.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "base/testing/testutil.h"
#include "desktop/tray/trayicon.h"
#include "games/games.h"

namespace vxshell {

using nlohmann::json;

TEST(IntegrationWiring, StartUpEntriesReachTheIntegration) {
  testutil::IsolatedFolders folders("wiring");
  testutil::unsetEnv("DBUS_SESSION_BUS_ADDRESS");
  resetSettingsStateForTests();
  installShellIntegration();

  startProbe();
  EXPECT_NE(folders.log().find("startprobe: dir=" + folders.data + " schreiben=ok"), std::string::npos)
      << folders.log();
  mainWindowShown = false;
  saveMainWindowState("beenden");
  EXPECT_NE(folders.log().find("fensterzustand NICHT gespeichert (beenden)"), std::string::npos);
  reloadShellHotkeys();  // no main window yet: nothing to follow, the table is built
  EXPECT_EQ(currentHotkeyBindings().size(), 5u);
  addShellTrayIcon();  // no tray host here
  EXPECT_FALSE(trayIconShown.load());
  EXPECT_EQ(showTrayMenu(), 0);

  // Controllers: a pad in the input bridge's slot table counts, its virtual pad does not.
  const json combo = json::array({0, 4});
  EXPECT_FALSE(gamepadComboHeld(combo));
  padSlots[2].buttons = 0x1100;
  padSlots[2].connected.store(true);
  EXPECT_TRUE(gamepadComboHeld(combo));
  virtualPadUserIndex.store(2);
  EXPECT_FALSE(gamepadComboHeld(combo));
  virtualPadUserIndex.store(-1);
  padSlots[2].connected.store(false);
}

}  // namespace vxshell
