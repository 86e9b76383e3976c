// The main page's group panel in a real WebKitGTK page (its own Xvfb) over the
// shell's real channel table and the group service stand-in: a group joined
// by its code and left, a code refused, a group joined from the list of groups
// on the network, a group started, and the member list that a heartbeat
// pushes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/testutil_webkit.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/testing/testutil_x11.h"
#include "host/appstate.h"
#include "host/events.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "streaming/connect/group.h"
#include "streaming/connect/groupservice_testutil.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

using testutil::runJs;

const char* kPanel = R"JS(
    const members = () => [...document.querySelectorAll('#groupMembers li')].map(
        li => [li.querySelector('.dot').className, li.textContent]);
    const lan = () => [...document.querySelectorAll('#groupLanList li')].map(
        li => [li.querySelector('.who').textContent, li.querySelector('button').textContent]);
)JS";

TEST(GroupPage, JoinLeaveStartAndMembers) {
  const auto ports = testutil::groupServicePorts();
  if (ports.count("service") == 0) GTEST_SKIP() << "no group service stand-in";
  const int control = ports.at("control");
  const std::string service = "http://127.0.0.1:" + std::to_string(ports.at("service")) + "/gruppe.php";
  const json rooms = {{"XK7P2Q", {{{"id", "aaaaaaaaaaaa"}, {"name", "<b>Host</b>"}, {"streaming", false}}}}};
  ASSERT_EQ(localHttpRequest(control, "PUT", "/rooms", "application/json", "", rooms.dump()).status, 200);

  updateSettings([&](AppSettings& s) { s["groupRelayUrl"] = service; });
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = {{"active", true}, {"opening", false}, {"linkV4", "http://203.0.113.7:8787/"}};
  }
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(testutil::waitForMainPage("$('groupCode')"));

  // A code with blanks and in lower case joins; names are text, not markup.
  json r = runJs(std::string(kPanel) + R"JS(
    $('groupCode').value = ' xk7p2q ';
    $('groupJoin').click();
    await until(() => !$('groupIn').hidden);
    return {out: $('groupOut').hidden, code: $('groupCodeShown').textContent, link: $('groupLink').textContent,
            members: members(), bold: document.querySelectorAll('#group b').length};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["out"], true);
  EXPECT_EQ(r["code"], "XK7P2Q");
  EXPECT_EQ(r["link"], service + "?code=XK7P2Q");
  const std::string self = playerName() + " (du)";
  EXPECT_EQ(r["members"], json::array({json::array({"dot", "<b>Host</b>"}), json::array({"dot live", self})}))
      << r.dump();
  EXPECT_EQ(r["bold"], 0);

  // A heartbeat's news reaches the panel without a click.
  const json mara = {{"id", "bbbbbbbbbbbb"}, {"name", "Mara"}};
  ASSERT_EQ(httpPostJson(service + "?a=update&code=XK7P2Q", mara.dump(), 5000).status, 200);
  groupHeartbeat();
  testutil::pumpUiLoop(300);
  r = runJs(std::string(kPanel) + "await until(() => members().length === 3); return members();");
  EXPECT_EQ(r, json::array({json::array({"dot", "<b>Host</b>"}), json::array({"dot live", self}),
                            json::array({"dot live", "Mara"})}));

  // Leaving shows the last code; a text without a code is refused.
  r = runJs(std::string(kPanel) + R"JS(
    $('groupLeave').click();
    await until(() => !$('groupOut').hidden);
    const last = $('groupLast').textContent;
    $('groupCode').value = 'XK7P21';
    $('groupJoin').click();
    await until(() => !$('groupError').hidden);
    return {last, error: $('groupError').textContent, inGroup: !$('groupIn').hidden};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["last"], "Zuletzt: XK7P2Q");
  EXPECT_EQ(r["error"], "Das ist kein gültiger Code (6 Zeichen, A–Z und 2–9).");
  EXPECT_EQ(r["inGroup"], false);
  EXPECT_TRUE(currentGroupCode().empty());

  // The groups that other shells announce on the network: names are text, and
  // a group's button joins it by its code. The service answers that join late
  // and the list is pushed anew meanwhile: no button of the list, old or new,
  // can start a second join while it runs.
  const json heard = json::array({{{"code", "ABCDEF"}, {"name", "<img src=x onerror=\"window.__lanHit=1\">Lena"}},
                                  {{"code", "XK7P2Q"}, {"name", "<b>Host</b>"}}});
  const json slowJoin = {{"action", "update"}, {"query", {{"code", "XK7P2Q"}}}, {"times", 1}, {"delayMs", 2000},
                         {"json", {{"ok", true}, {"members", rooms["XK7P2Q"]}}}};
  ASSERT_EQ(localHttpRequest(control, "POST", "/rules", "application/json", "", slowJoin.dump()).status, 200);
  ASSERT_EQ(localHttpRequest(control, "DELETE", "/requests", "", "", "").status, 200);
  sendToUi("lan-groups", heard);
  std::thread refresh([&] {
    for (int i = 0; i < 100; i++) {
      const auto calls = json::parse(localHttpRequest(control, "GET", "/requests", "", "", "").body, nullptr, false);
      if (calls.is_array() && !calls.empty()) break;  // the join has reached the service
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sendToUi("lan-groups", heard);
  });
  r = runJs(std::string(kPanel) + R"JS(
    await until(() => lan().length === 2 && !$('groupLan').hidden);
    const shown = {title: $('groupLan').querySelector('h3').textContent, rows: lan()};
    const buttons = () => [...$('groupLanList').querySelectorAll('button')].map(b => b.disabled);
    const first = $('groupLanList').firstChild;
    $('groupLanList').querySelectorAll('button')[1].click();
    const clicked = buttons();
    const refreshed = await until(() => $('groupLanList').firstChild !== first) && !!$('groupIn').hidden;
    const whileJoining = buttons();
    await until(() => !$('groupIn').hidden);
    await sleep(100);
    return {shown, clicked, refreshed, whileJoining, after: buttons(), code: $('groupCodeShown').textContent,
            error: $('groupError').hidden, markup: document.querySelectorAll('#group img, #group b').length,
            noScript: window.__lanHit === undefined};
  )JS");
  refresh.join();
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["shown"]["title"], "Gruppen im Netzwerk");
  EXPECT_EQ(r["shown"]["rows"], json::parse(R"([["<img src=x onerror=\"window.__lanHit=1\">Lena", "Beitreten"],
                                                 ["<b>Host</b>", "Beitreten"]])"))
      << r.dump();
  EXPECT_EQ(r["clicked"], json::array({true, true}));
  EXPECT_EQ(r["refreshed"], true) << r.dump();
  EXPECT_EQ(r["whileJoining"], json::array({true, true}));
  EXPECT_EQ(r["after"], json::array({false, false}));
  EXPECT_EQ(r["code"], "XK7P2Q");
  EXPECT_EQ(r["error"], true);
  EXPECT_EQ(r["markup"], 0);
  EXPECT_EQ(r["noScript"], true);
  EXPECT_EQ(currentGroupCode(), "XK7P2Q");

  // Out of the group again, an empty list hides the section.
  r = runJs(std::string(kPanel) + R"JS(
    $('groupLeave').click();
    await until(() => !$('groupOut').hidden);
    return !$('groupLan').hidden && lan().length === 2;
  )JS");
  EXPECT_EQ(r, true) << r.dump();
  sendToUi("lan-groups", json::array());
  r = runJs(std::string(kPanel) + "await until(() => $('groupLan').hidden); return [$('groupLan').hidden, lan()];");
  EXPECT_EQ(r, json::parse("[true, []]")) << r.dump();
  EXPECT_TRUE(currentGroupCode().empty());

  // A new group of its own.
  r = runJs(std::string(kPanel) + R"JS(
    $('groupStart').click();
    await until(() => !$('groupIn').hidden);
    return {code: $('groupCodeShown').textContent, members: members(), error: $('groupError').hidden};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["code"], currentGroupCode());
  EXPECT_EQ(r["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(r["members"], json::array({json::array({"dot live", self})}));
  EXPECT_EQ(r["error"], true);

  killTimer(IDT_GROUP_HEARTBEAT);
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = nullptr;
  }
  display.stop();
}

}  // namespace

}  // namespace vxshell
