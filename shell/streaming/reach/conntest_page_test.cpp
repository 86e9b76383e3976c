// The stream panel's connectivity test and forwarding guide in a real
// WebKitGTK page on a private X server: the verdict and the four checks of a
// reply, and the guide of a pushed broadcast status that the tray balloon's
// event opens.
#include <gtest/gtest.h>

#include <string>

#include "app/testutil_webkit.h"
#include "base/testing/testutil_x11.h"
#include "host/channels.h"
#include "host/events.h"
#include "host/testutil_uiloop.h"
#include "host/webview/webhost_linux.h"
#include "streaming/reach/routerhelp.h"

namespace vxshell {

using nlohmann::json;

namespace {

using testutil::runJs;

bool anyArgs(const json&) { return true; }

// A reply with every state, and a detail that looks like markup.
json cannedTest(const std::string&, const json&) {
  return json::parse(R"J({"verdict": "error", "publicIp": "100.72.0.10", "steps": [
    {"key": "ip", "state": "ok", "label": "Öffentliche IPv4", "detail": "100.72.0.10"},
    {"key": "nat", "state": "warn", "label": "NAT-Typ", "detail": "Symmetrisches NAT"},
    {"key": "upnp", "state": "bogus", "label": "Router-Portfreigabe (UPnP)", "detail": "<b>Router</b> sagt nein"},
    {"key": "ipv6", "state": "error", "label": "IPv6-Direktweg", "detail": "Kein globales IPv6"}]})J");
}

json inactive(const std::string&, const json&) { return json{{"active", false}}; }

constexpr const char* kTestView = R"JS(
  const items = [...document.querySelectorAll('#connSteps li')];
  const verdict = document.getElementById('connVerdict');
  return {inPanel: !!document.querySelector('#stream #connTest'), button: document.getElementById('connTest').textContent,
          verdict: verdict.hidden ? '' : verdict.className,
          steps: items.map(li => [li.className, li.querySelector('.label').textContent,
                                  li.querySelector('.detail').textContent]),
          markup: document.querySelectorAll('#connectivity b').length};
)JS";

constexpr const char* kForwardView = R"JS(
  const box = document.getElementById('forwardHelp');
  return {shown: !box.hidden, open: box.open, heading: document.getElementById('forwardHeading').textContent,
          lines: [...document.querySelectorAll('#forwardSteps p')].map(p => p.textContent)};
)JS";

TEST(ConnectivityPage, ShowsTheChecksAndTheForwardingGuide) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(installChannels({{1, "test-connectivity", anyArgs, cannedTest, ChannelRun::Worker},
                               {2, "broadcast-status", anyArgs, inactive}}));
  ASSERT_TRUE(testutil::waitForMainPage("document.getElementById('connTest')"));

  // The test's reply: the verdict and each check with its state.
  json view = runJs(std::string(R"JS(
    document.getElementById('connTest').click();
    await until(() => document.querySelector('#connSteps li'), 5000);
    await sleep(50);
  )JS") + kTestView);
  ASSERT_FALSE(view.contains("jsError")) << view.dump();
  EXPECT_EQ(view["inPanel"], true);
  EXPECT_EQ(view["button"], "Verbindung testen");
  EXPECT_EQ(view["verdict"], "error");
  EXPECT_EQ(view["steps"], json::parse(R"J([
    ["ok", "Öffentliche IPv4", "100.72.0.10"],
    ["warn", "NAT-Typ", "Symmetrisches NAT"],
    ["error", "Router-Portfreigabe (UPnP)", "<b>Router</b> sagt nein"],
    ["error", "IPv6-Direktweg", "Kein globales IPv6"]])J"))
      << view.dump();
  EXPECT_EQ(view["markup"], 0);

  // No guide until a broadcast needs one.
  view = runJs(kForwardView);
  EXPECT_EQ(view["shown"], false) << view.dump();

  // A live broadcast whose ports the router did not open: the guide, folded.
  const RouterHelp help = routerHelp("FRITZ!Box 7590", 8787, 8189);
  sendToUi("broadcast-status", json{{"active", true},
                                    {"needsForward", true},
                                    {"forwardHint", {{"router", help.router}, {"steps", help.steps}}}});
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return (view = runJs(kForwardView, 3000))["shown"] == true; }, 10000))
      << view.dump();
  EXPECT_EQ(view["open"], false);
  EXPECT_EQ(view["heading"], "Portfreigabe einrichten bei FRITZ!Box 7590");
  ASSERT_EQ(view["lines"].size(), 8u) << view.dump();
  EXPECT_EQ(view["lines"][0], "Öffne fritz.box im Browser und melde dich an.");
  EXPECT_EQ(view["lines"][4],
            "4. Bezeichnung „Varnix TCP“, Protokoll TCP, in allen Portfeldern 8787. Mit „OK“ speichern.");

  // The tray balloon's click opens it.
  sendToUi("show-forward-help", nullptr);
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return (view = runJs(kForwardView, 3000))["open"] == true; }, 10000))
      << view.dump();

  // Forwarded after all (or stopped): the guide goes.
  sendToUi("broadcast-status", json{{"active", true}, {"needsForward", false}, {"forwardHint", nullptr}});
  ASSERT_TRUE(testutil::pumpUiUntil([&] { return (view = runJs(kForwardView, 3000))["shown"] == false; }, 10000))
      << view.dump();
  display.stop();
}

}  // namespace

}  // namespace vxshell
