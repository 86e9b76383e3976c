// The main page's admission panel in a real WebKitGTK page (its own Xvfb)
// over the shell's real channel table: a viewer that asks at the door shows
// up with its name, and the panel's buttons reach the doorman; the stored
// lists show their entries and take them off again.
#include <gtest/gtest.h>

#include <string>

#include "app/testutil_webkit.h"
#include "base/settings.h"
#include "base/testing/testutil_x11.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

using testutil::runJs;

// The rows of one list of the panel: [text, [button labels]].
const char* kRows = R"JS(
    const rows = (id) => [...document.querySelectorAll('#' + id + ' li')].map(
        li => [li.querySelector('.who') ? li.querySelector('.who').textContent : li.textContent,
               [...li.querySelectorAll('button')].map(b => b.textContent)]);
    const click = (id, row, label) => [...document.querySelectorAll('#' + id + ' li')][row]
        .querySelectorAll('button').forEach(b => { if (b.textContent === label) b.click(); });
    const settle = () => sleep(300);
)JS";

TEST(AdmissionPage, WaitingViewersAndTheStoredLists) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  updateSettings([](AppSettings& s) {
    s["streamBanned"] = {{"old1", {{"name", "Mia%20K"}, {"since", 1700000000000}}}};
  });
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(testutil::waitForMainPage("$('admissionPending')"));

  // Two viewers at the door; the main window pushes the list to the page.
  EXPECT_EQ(admitViewer("v1", "Anna%20B"), "pending");
  EXPECT_EQ(admitViewer("v2", "<b>Ben</b>"), "pending");
  testutil::pumpUiLoop(300);
  json r = runJs(std::string(kRows) + R"JS(
    await settle();
    const before = {pending: rows('admissionPending'), none: !document.getElementById('admissionNone').hidden,
                    regulars: rows('admissionRegulars'), banned: rows('admissionBanned')};
    click('admissionPending', 0, 'Zulassen');
    await settle();
    const afterAllow = rows('admissionPending');
    click('admissionPending', 0, 'Immer');
    await settle(); await settle();
    return {before, afterAllow, pending: rows('admissionPending'), none: !document.getElementById('admissionNone').hidden,
            regulars: rows('admissionRegulars'), bold: document.querySelectorAll('#admission b').length};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  const json buttons = json::array({"Zulassen", "Immer", "Ablehnen", "Sperren"});
  EXPECT_EQ(r["before"]["pending"], json::array({json::array({"Anna B möchte zuschauen", buttons}),
                                                 json::array({"<b>Ben</b> möchte zuschauen", buttons})}))
      << r.dump();
  EXPECT_EQ(r["before"]["none"], false);
  EXPECT_EQ(r["before"]["regulars"], json::parse(R"([["Niemand",[]]])"));
  ASSERT_EQ(r["before"]["banned"].size(), 1u);
  EXPECT_EQ(r["before"]["banned"][0][0].get<std::string>().rfind("Mia K · seit ", 0), 0u) << r.dump();
  EXPECT_EQ(r["before"]["banned"][0][1], json::array({"Entsperren"}));
  EXPECT_EQ(r["afterAllow"].size(), 1u);
  EXPECT_EQ(admitViewer("v1", "Anna%20B"), "granted");
  EXPECT_EQ(r["pending"], json::array());
  EXPECT_EQ(r["none"], true);
  ASSERT_EQ(r["regulars"].size(), 1u) << r.dump();
  EXPECT_EQ(r["regulars"][0][0].get<std::string>().rfind("<b>Ben</b> · seit ", 0), 0u) << r.dump();
  EXPECT_EQ(r["bold"], 0);  // names are text, never markup
  EXPECT_EQ(loadSettings()["streamRegulars"]["v2"]["name"], "<b>Ben</b>");

  // Taken off the lists from the panel: the stored lists follow.
  r = runJs(std::string(kRows) + R"JS(
    click('admissionRegulars', 0, 'Entfernen');
    click('admissionBanned', 0, 'Entsperren');
    await settle(); await settle();
    return {regulars: rows('admissionRegulars'), banned: rows('admissionBanned')};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["regulars"], json::parse(R"([["Niemand",[]]])"));
  EXPECT_EQ(r["banned"], json::parse(R"([["Niemand",[]]])"));
  EXPECT_EQ(loadSettings()["streamRegulars"], json::object());
  EXPECT_EQ(loadSettings()["streamBanned"], json::object());

  // Denied and banned from the panel.
  EXPECT_EQ(admitViewer("v3", "Cleo"), "pending");
  EXPECT_EQ(admitViewer("v4", "Dan"), "pending");
  testutil::pumpUiLoop(300);
  r = runJs(std::string(kRows) + R"JS(
    await settle();
    click('admissionPending', 0, 'Ablehnen');
    await settle();
    click('admissionPending', 0, 'Sperren');
    await settle(); await settle();
    return {pending: rows('admissionPending'), banned: rows('admissionBanned')};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["pending"], json::array());
  EXPECT_EQ(admitViewer("v3", "Cleo"), "denied");
  EXPECT_EQ(admitViewer("v4", "Dan"), "banned");
  ASSERT_EQ(r["banned"].size(), 1u) << r.dump();
  EXPECT_EQ(r["banned"][0][0].get<std::string>().rfind("Dan · seit ", 0), 0u) << r.dump();
  resetDoormanForTests();
  display.stop();
}

}  // namespace

}  // namespace vxshell
