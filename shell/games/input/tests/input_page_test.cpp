// The main page's input bridge panel in a real WebKitGTK page (its own Xvfb
// when no display is set) over the shell's real channel table, with a
// recording virtual pad: devices, profiles, start and stop, and the self-test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/testutil_webkit.h"
#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "games/input/bridge.h"
#include "games/input/fixtures/recording_pad.h"
#include "games/input/profiles.h"
#include "host/appstate.h"
#include "host/oscalls.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testutil::runJs;

// Clicks through the input panel of the real main page and checks what the user would read and
// what reached the virtual pad. FakePads stands in for the system's pad reader and reports fixed
// values in slot 1 alone, so the self-test text can be compared exactly: buttons 0x1000 must
// appear as 4096. The profiles go to disk before the page opens, because the page shows them once
// it has loaded. The page then starts the bridge, runs the self-test and stops it again, while the
// recording pad notes each driver call for the checks at the end.
struct FakePads : OsCalls {
  bool readPadState(int slot, PadState& out) override {
    if (slot != 1) return false;
    out.connected = true;
    out.buttons = 0x1000;
    out.thumbLX = -32767;
    out.rightTrigger = 255;
    return true;
  }
};

TEST(InputPage, ShowsDevicesProfilesTheBridgeAndItsSelfTest) {
  // The test main has pointed the data, runtime and temporary folders into a
  // folder of their own; the home folder (where the stores are) follows here.
  const fs::path root = testutil::freshDir("input-page");
  setenv("HOME", (root / "home").c_str(), 1);
  fs::create_directories(fs::path(appDataDir()));
  // The markup in the profile name is deliberate: put into the page as HTML, it would create a b
  // element, which the script counts at the end.
  ASSERT_TRUE(saveInputProfiles(json{{"profiles", {{"Rad <b>", {{"axes", {{{"usage", 48}, {"target", "LX"}}}}}}, {"Pad", json::object()}}},
                                     {"gameLinks", json::object()},
                                     {"defaultProfile", "Rad <b>"}}));
  fixtures::PadRecord pad;
  // The driver writes into pad, a local of this test, so it has to be removed again before the
  // test returns.
  setVirtualPadDriver(std::make_unique<fixtures::RecordingPad>(pad));
  FakePads os;
  ScopedOsCalls scoped(os);

  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  // Three options means the two stored profiles and the empty one are listed, so the script does
  // not read a half-filled panel.
  ASSERT_TRUE(testutil::waitForMainPage("document.querySelectorAll('#input select option').length === 3"));

  // The page answers a click later, so each step waits for its own text before the next click. The
  // bar's first button is skipped, and the following three are taken as start, stop and self-test.
  const json r = runJs(R"JS(
    const q = s => document.querySelector('#input ' + s);
    const texts = s => [...document.querySelectorAll('#input ' + s)].map(e => e.textContent);
    const before = {devices: texts('ul li'), profiles: texts('select option'), chosen: q('select').value,
                    state: q('.state').textContent};
    const [start, stop, test] = [...document.querySelectorAll('#input .bar button')].slice(1);
    start.click();
    await until(() => /^an/.test(q('.state').textContent));
    const on = q('.state').textContent;
    test.click();
    await until(() => texts('p').some(t => /Platz 1 sichtbar/.test(t)));
    const selftest = texts('p');
    stop.click();
    await until(() => q('.state').textContent === 'aus');
    return {before, on, selftest, off: q('.state').textContent, bold: document.querySelectorAll('#input b').length};
  )JS", 60000);
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["before"]["devices"], json::array({"Kein Joystick, Lenkrad oder Gamepad gefunden."})) << r.dump();
  // The x delimiter is needed because the text contains a closing bracket followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(r["before"]["profiles"], json::parse(R"x(["(leeres Profil)", "Pad", "Rad <b>"])x")) << r.dump();
  EXPECT_EQ(r["before"]["chosen"], "Rad <b>");
  EXPECT_EQ(r["before"]["state"], "aus");
  EXPECT_EQ(r["on"], "an (Platz 1)") << r.dump();
  EXPECT_NE(r["selftest"].dump().find("Virtuelles Pad in Platz 1 sichtbar: Knoepfe 4096, LX -32767, LY 0, RX 0, RY 0, LT 0, RT 255"),
            std::string::npos)
      << r.dump();
  EXPECT_EQ(r["off"], "aus") << r.dump();
  EXPECT_EQ(r["bold"], 0) << "names are text, never markup";
  // Just the two opening calls and the last one are fixed, so further calls may lie between them.
  const auto calls = pad.takeCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "connect");
  EXPECT_EQ(calls[1], "plug");
  EXPECT_EQ(calls.back(), "unplug");

  shutdownInputBridge();
  setVirtualPadDriver(nullptr);
  display.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

}  // namespace vxshell
