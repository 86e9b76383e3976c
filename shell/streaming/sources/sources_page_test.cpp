// The stream panel's source choice in a real WebKitGTK page on a private X
// server, over the shell's real channel table: the monitor and the capture
// program's windows (with an icon) to choose from, the choice stored in the
// settings, and a pushed list that no longer holds the chosen window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/testutil_webkit.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil_x11.h"
#include "host/appstate.h"
#include "host/events.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A 1x1 PNG.
constexpr const char* kIcon =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

using testutil::runJs;

// The options of the select, the chosen value and the icon shown beside it.
constexpr const char* kState = R"JS(
  const select = document.getElementById('streamSourceSelect');
  const icon = document.getElementById('streamSourceIcon');
  if (!select) return null;
  return {options: [...select.options].map(o => [o.value, o.textContent]), chosen: select.value,
          icon: icon.hidden ? '' : icon.getAttribute('src') || '',
          inPanel: !!document.querySelector('#stream #streamSourceSelect')};
)JS";

TEST(SourcesPage, ChoosesAndStoresTheStreamSource) {
  // The bundled pages, with a capture program in the tool folder beside them.
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path app = testutil::freshDir("sources-page");
  fs::create_directories(app / "bin");
  for (const auto& page : fs::directory_iterator(fs::path(source) / "ui"))
    fs::create_symlink(page.path(), app / page.path().filename());
  const fs::path capture = app / "bin" / "varnix-capture-native";
  std::ofstream(capture, std::ios::binary) << "#!/bin/sh\nprintf '42\\tSpiel\\t" << kIcon
                                           << "\\r\\n43\\tBrowser\\t<b>\\r\\n'\n";
  fs::permissions(capture, fs::perms::owner_all);

  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1920x1080x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPage(app.string()));

  const std::string monitor = "Bildschirm 1 – 1920×1080 · Haupt";
  json state;
  ASSERT_TRUE(testutil::pumpUiUntil(
      [&] {
        state = runJs(kState, 3000);
        return state.is_object() && state["options"].size() == 3;
      },
      20000))
      << state.dump();
  // Without a stored choice the first monitor is chosen, as the capture
  // program takes it; only a real PNG becomes a picture.
  EXPECT_EQ(state["options"], json::parse(R"([["screen:0",")" + monitor + R"("],["window:42","Spiel"],["window:43","Browser"]])"));
  EXPECT_EQ(state["chosen"], "screen:0");
  EXPECT_EQ(state["icon"], "");
  EXPECT_EQ(state["inPanel"], true);

  // The user picks the window: it is stored, and its icon is shown.
  state = runJs(R"JS(
    {
      const select = document.getElementById('streamSourceSelect');
      select.value = 'window:42';
      select.dispatchEvent(new Event('change'));
      await sleep(1000);
    }
  )JS" + std::string(kState));
  EXPECT_EQ(state["chosen"], "window:42") << state.dump();
  EXPECT_EQ(state["icon"], std::string("data:image/png;base64,") + kIcon);
  ASSERT_TRUE(testutil::pumpUiUntil([] { return settingValue(loadSettings(), "streamSource", "") == "window:42"; }, 5000));

  // The window closed: the pushed list replaces the options, and the stored
  // choice is shown as gone rather than another source as chosen.
  sendToUi("sources-updated", json::array({{{"value", "screen:0"}, {"label", monitor}, {"icon", ""}, {"kind", "screen"}},
                                           {{"value", "window:44"}, {"label", "Neu"}, {"icon", ""}, {"kind", "window"}}}));
  ASSERT_TRUE(testutil::pumpUiUntil(
      [&] {
        state = runJs(kState, 3000);
        return state.is_object() && state["options"].size() == 3 && state["options"][1][1] == "Neu";
      },
      10000))
      << state.dump();
  EXPECT_EQ(state["options"][2], json::array({"window:42", "Fenster nicht mehr offen"}));
  EXPECT_EQ(state["chosen"], "window:42");
  EXPECT_EQ(state["icon"], "");
  EXPECT_EQ(settingValue(loadSettings(), "streamSource", ""), "window:42");

  display.stop();
}

}  // namespace

}  // namespace vxshell
