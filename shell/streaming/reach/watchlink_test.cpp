// The watch link and the copy link against tools/groupservice/groupservice.py,
// which a CTest fixture starts: the room made, refreshed and left as the
// service receives it, the code asked for again after a quick restart, a stop
// while the room is being made, a broken service, the group link in a group,
// and the copy link to the page or to the clipboard with a tray balloon.
#include "streaming/reach/watchlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "desktop/testing/cliptest.h"
#include "desktop/clipboard.h"
#include "desktop/tray/trayicon.h"
#include "host/appstate.h"
#include "host/channels.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/group.h"
#include "streaming/connect/groupservice_testutil.h"
#include "streaming/streaming.h"

#ifndef _WIN32
#include <gtk/gtk.h>

#include "base/testing/testutil_traybus_linux.h"
#include "base/testing/testutil_x11.h"
#endif

namespace vxshell {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(StreamPage, FromTheGroupServiceAddress) {
  const struct {
    const char* service;
    const char* page;
  } cases[] = {
      {"https://varnix.app/gruppe.php", "https://varnix.app/stream.php"},
      {"https://varnix.app/api/gruppe.php?v=2&x=gruppe.php", "https://varnix.app/api/stream.php"},
      {"http://127.0.0.1:9/gruppe.phpx", "http://127.0.0.1:9/stream.php"},
      {"https://varnix.app/groups", "https://varnix.app/groups"},
      {"gruppe.php", "stream.php"},
      {"ruppe.php", "ruppe.php"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(streamPageUrlOf(c.service), c.page) << c.service;
}

class WatchLink : public ::testing::Test, protected testutil::GroupServiceControl {
 protected:
  testutil::IsolatedFolders folders{"watchlink"};
  std::optional<testutil::MainWindowCapture> window;
  std::vector<json> broadcastEvents, copyEvents;
  std::atomic<std::uint64_t> clock{0};

  static constexpr const char* kV4 = "http://203.0.113.7:8787/";
  static constexpr const char* kLan = "http://192.168.1.5:8787/";

  void SetUp() override {
    if (!useGroupService()) GTEST_SKIP() << "no group service stand-in";
    resetSettingsStateForTests();
    ASSERT_TRUE(writeFile(settingsPath(), json({{"groupRelayUrl", serviceUrl()}}).dump()));
    // Each test far from the last one's end: no code of an earlier test is
    // asked for again.
    static std::uint64_t start = 0;
    start += 1000000000;
    clock = start;
    setWatchLinkClockForTests([this] { return clock.load(); });
    window.emplace();
    setBroadcast(live(kV4));
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = nullptr;
  }
  void TearDown() override {
    if (!window) return;
    endWatchLink();
    waitForCalls(0);  // let a leave thread finish before the next test resets the stand-in
    setPendingCopyLink("");
    setWatchLinkClockForTests(nullptr);
    {
      std::lock_guard<std::mutex> lock(groupStateMutex);
      groupState = nullptr;
    }
    setBroadcast(inactiveBroadcastStatus());
    window.reset();
  }
  // Delivers what was posted to the main window; the page events it carried.
  void collect() {
    for (auto& [channel, payload] : window->takeEvents()) {
      if (channel == "broadcast-status") broadcastEvents.push_back(payload);
      if (channel == "copy-stream-link") copyEvents.push_back(payload);
    }
  }

  std::string watchLink(const std::string& code) const {
    return "http://127.0.0.1:" + std::to_string(service) + "/stream.php?s=" + code;
  }
  static json live(const std::string& v4, const std::string& v6 = "") {
    return {{"active", true}, {"opening", false}, {"link", v4.empty() ? kLan : v4},
            {"lanLink", kLan}, {"linkV4", v4},     {"linkV6", v6}};
  }
  static void setBroadcast(const json& status) {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = status;
  }
  static std::string statusLink() {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    return broadcastStatus.value("link", "");
  }
  static std::string code() {
    std::lock_guard<std::mutex> lock(watchLinkMutex);
    return watchLinkCode;
  }
  // Waits (up to 5 s) until the service saw at least n calls; with 0, until
  // no call came for 300 ms.
  void waitForCalls(std::size_t n) const {
    std::size_t seen = requests().size();
    for (int i = 0; i < 100 && (n ? seen < n : true); ++i) {
      std::this_thread::sleep_for(n ? 50ms : 300ms);
      const std::size_t now = requests().size();
      if (!n && now == seen) return;
      seen = now;
    }
  }
  // The stream log's messages written since the log had `from` bytes, each
  // without its time of day.
  std::string logSince(std::size_t from) const {
    std::string out;
    const std::string log = folders.log();
    for (std::size_t at = from; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      out += log.substr(at + std::min<std::size_t>(10, end - at), end - at - std::min<std::size_t>(10, end - at)) + "\n";
      at = end + 1;
    }
    return out;
  }
  static std::string line(const std::string& query) { return "POST /gruppe.php?" + query + " HTTP/1.1"; }
  static json channel(const char* name) {
    for (const ChannelRecord& c : streamingChannels())
      if (std::string(c.name) == name) {
        ChannelFrameScope frame;
        return c.handler(name, json::array());
      }
    ADD_FAILURE() << name;
    return nullptr;
  }
  // Registers with the service and ends; the code the room had.
  std::string registerAndEnd() {
    registerWatchLink();
    const std::string c = code();
    EXPECT_FALSE(c.empty());
    endWatchLink();
    waitForCalls(3);  // create, update, leave
    return c;
  }
};

TEST_F(WatchLink, RegisterRefreshAndLeave) {
  registerWatchLink();
  const std::string c = code();
  ASSERT_TRUE(isGroupCode(c)) << c;
  const json calls = requests();
  ASSERT_EQ(calls.size(), 2u) << calls;
  EXPECT_EQ(calls[0]["line"], line("a=create"));
  EXPECT_EQ(calls[0]["body"], "{}");
  EXPECT_EQ(calls[1]["line"], line("a=update&code=" + c));
  // The own entry: the address links and the viewer key.
  const json entry = json::parse(calls[1]["body"].get<std::string>());
  EXPECT_EQ(entry["id"], groupMemberId());
  EXPECT_EQ(entry["linkV4"], kV4);
  EXPECT_EQ(entry["vk"], viewerKey());
  EXPECT_EQ(entry["vk"].get<std::string>().size(), 32u);

  EXPECT_EQ(statusLink(), watchLink(c));
  EXPECT_EQ(currentWatchLink(), watchLink(c));
  EXPECT_TRUE(timerArmed(IDT_WATCH_LINK));
  EXPECT_NE(folders.log().find("watch-link: " + watchLink(c) + "\n"), std::string::npos) << folders.log();
  collect();
  ASSERT_FALSE(broadcastEvents.empty());
  EXPECT_EQ(broadcastEvents.back()["link"], watchLink(c));

  // An address change with the room: no call, the link stays.
  forgetRequests();
  setBroadcast(live("http://198.51.100.2:8787/"));
  registerWatchLink();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(statusLink(), watchLink(c));

  // Two firings of the 20 s timer: each refreshes the own entry with the new
  // links, whatever the service answers.
  rule({{"action", "update"}, {"close", true}, {"times", 1}});
  refreshWatchLinkThread(c);
  refreshWatchLinkThread(c);
  const json refreshed = requests();
  ASSERT_EQ(refreshed.size(), 2u);
  for (const json& r : refreshed) {
    EXPECT_EQ(r["line"], line("a=update&code=" + c));
    EXPECT_EQ(json::parse(r["body"].get<std::string>())["linkV4"], "http://198.51.100.2:8787/");
  }
  EXPECT_EQ(code(), c);

  // The end: the viewer key goes, the timer stops, the room is left on a
  // thread of its own; nothing of it is left to refresh.
  forgetRequests();
  endWatchLink();
  EXPECT_FALSE(timerArmed(IDT_WATCH_LINK));
  EXPECT_TRUE(code().empty());
  EXPECT_TRUE(currentWatchLink().empty());
  waitForCalls(1);
  const json left = requests();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["line"], line("a=leave&code=" + c));
  EXPECT_EQ(json::parse(left[0]["body"].get<std::string>()), json({{"id", groupMemberId()}}));
  EXPECT_FALSE(rooms().contains(c));
  // A second end leaves nothing.
  forgetRequests();
  endWatchLink();
  waitForCalls(0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(WatchLink, QuickRestartAsksForTheSameCode) {
  // 299 s after the end the code is asked for (and granted); 300 s after it is not.
  const std::string first = registerAndEnd();
  forgetRequests();
  clock += 299000;
  registerWatchLink();
  EXPECT_EQ(requestLines().at(0), line("a=create&want=" + first));
  EXPECT_EQ(code(), first);
  EXPECT_EQ(statusLink(), watchLink(first));

  endWatchLink();
  waitForCalls(3);
  forgetRequests();
  clock += 300000;
  registerWatchLink();
  EXPECT_EQ(requestLines().at(0), line("a=create"));
  EXPECT_FALSE(code().empty());
}

TEST_F(WatchLink, NothingToAnnounceWithoutPublicLinks) {
  setBroadcast(live(""));
  registerWatchLink();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(statusLink(), kLan);
  EXPECT_FALSE(timerArmed(IDT_WATCH_LINK));
  // An IPv6 link alone is enough.
  setBroadcast(live("", "http://[2001:db8::7]:8787/"));
  registerWatchLink();
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(statusLink(), watchLink(code()));
}

TEST_F(WatchLink, StoppedWhileTheRoomIsMade) {
  const struct {
    const char* what;
    bool startedAgain;
  } cases[] = {{"stopped", false}, {"stopped and started again", true}};
  for (const auto& c : cases) {
    clock += 1000000;
    const std::size_t logged = folders.log().size();
    ASSERT_EQ(controlCall("POST", "/reset").status, 200);
    setBroadcast(live(kV4));
    rule({{"action", "update"}, {"delayMs", 1500}, {"json", {{"ok", true}, {"members", json::array()}}},
          {"times", 1}});
    std::thread registering(registerWatchLink);
    waitForCalls(2);  // the update is under way
    stopBroadcast();
    if (c.startedAgain) setBroadcast(live(kV4));
    registering.join();
    waitForCalls(3);
    const json calls = requests();
    ASSERT_EQ(calls.size(), 3u) << c.what << calls;
    const std::string room = calls[1]["query"]["code"];
    EXPECT_EQ(calls[2]["line"], line("a=leave&code=" + room)) << c.what;
    EXPECT_TRUE(code().empty()) << c.what;
    EXPECT_FALSE(timerArmed(IDT_WATCH_LINK)) << c.what;
    EXPECT_EQ(statusLink(), c.startedAgain ? kV4 : "") << c.what;
    EXPECT_EQ(logSince(logged).find("watch-link:"), std::string::npos) << c.what << logSince(logged);
    // The code was never kept: the next start asks for none.
    forgetRequests();
    setBroadcast(live(kV4));
    registerWatchLink();
    EXPECT_EQ(requestLines().at(0), line("a=create")) << c.what;
    endWatchLink();
    waitForCalls(3);
  }
}

TEST_F(WatchLink, BrokenServiceKeepsTheAddressLink) {
  const std::string unreachable = "watch-link: Vermittlung nicht erreichbar -> IP-Link bleibt\n";
  const struct {
    const char* what;
    json rule;
    const char* log;
  } cases[] = {
      {"a closed connection", {{"action", "create"}, {"close", true}}, unreachable.c_str()},
      {"garbage", {{"action", "create"}, {"garbage", 2000}}, unreachable.c_str()},
      {"ok false", {{"action", "create"}, {"json", {{"ok", false}, {"code", "AB23CD"}}}}, unreachable.c_str()},
      {"no code", {{"action", "create"}, {"json", {{"ok", true}}}}, unreachable.c_str()},
      {"a code of another type", {{"action", "create"}, {"json", {{"ok", true}, {"code", 7}}}}, unreachable.c_str()},
      {"a code that is no code",
       {{"action", "create"}, {"json", {{"ok", true}, {"code", "AB/../x"}}}},
       unreachable.c_str()},
      {"the update refused",
       {{"action", "update"}, {"json", {{"ok", false}, {"error", "no-room"}}}},
       "watch-link: Registrierung fehlgeschlagen -> IP-Link bleibt\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(controlCall("POST", "/reset").status, 200);
    json r = c.rule;
    r["times"] = 1;
    rule(r);
    const std::size_t logged = folders.log().size();
    registerWatchLink();
    EXPECT_EQ(logSince(logged), c.log) << c.what;
    EXPECT_EQ(statusLink(), kV4) << c.what;
    EXPECT_TRUE(code().empty()) << c.what;
    EXPECT_FALSE(timerArmed(IDT_WATCH_LINK)) << c.what;
  }
  // Nobody listens at the address at all.
  ASSERT_TRUE(writeFile(settingsPath(), json({{"groupRelayUrl", "http://127.0.0.1:1/gruppe.php"}}).dump()));
  const std::size_t logged = folders.log().size();
  registerWatchLink();
  EXPECT_EQ(logSince(logged), unreachable);
  EXPECT_EQ(statusLink(), kV4);
}

TEST_F(WatchLink, InAGroupTheGroupLinkWins) {
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = {{"code", "XK7P2Q"}, {"members", json::array()}, {"relayFails", 0}};
  }
  const std::string groupLinkText = serviceUrl() + "?code=XK7P2Q";
  registerWatchLink();
  const std::string c = code();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(statusLink(), groupLinkText);
  EXPECT_EQ(currentWatchLink(), groupLinkText);
  // An address change with the room keeps the group link.
  setBroadcast(live("http://198.51.100.2:8787/"));
  registerWatchLink();
  EXPECT_EQ(statusLink(), groupLinkText);
  // Out of the group, the watch link again.
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = nullptr;
  }
  EXPECT_EQ(currentWatchLink(), watchLink(c));
  registerWatchLink();
  EXPECT_EQ(statusLink(), watchLink(c));
}

TEST_F(WatchLink, CopyLinkToThePage) {
  // No broadcast: refused, nothing pending.
  setBroadcast(inactiveBroadcastStatus());
  EXPECT_EQ(channel("queue-copy-link"), json({{"ok", false}}));
  EXPECT_EQ(pendingCopyLink(), "");

  // During the network phase: accepted, delivered at its end, once.
  json opening = live("");
  opening["opening"] = true;
  setBroadcast(opening);
  EXPECT_EQ(channel("queue-copy-link"), json({{"ok", true}}));
  EXPECT_EQ(pendingCopyLink(), "ui");
  collect();
  EXPECT_TRUE(copyEvents.empty());
  // The phase's end: the public link, then the delivery.
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus["opening"] = false;
    broadcastStatus["link"] = kV4;
  }
  std::thread(deliverCopyLink).join();
  std::thread(deliverCopyLink).join();
  collect();
  EXPECT_EQ(copyEvents, std::vector<json>{kV4});
  EXPECT_EQ(pendingCopyLink(), "");

  // Live: delivered at once; a status without "opening" counts as opening.
  copyEvents.clear();
  EXPECT_EQ(channel("queue-copy-link"), json({{"ok", true}}));
  collect();
  EXPECT_EQ(copyEvents, std::vector<json>{kV4});
  setBroadcast({{"active", true}, {"link", kV4}});
  EXPECT_EQ(channel("queue-copy-link"), json({{"ok", true}}));
  EXPECT_EQ(pendingCopyLink(), "ui");
  // An empty link drops the request.
  setBroadcast(live(""));
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus["link"] = "";
  }
  deliverCopyLink();
  EXPECT_EQ(pendingCopyLink(), "");
  collect();
  EXPECT_EQ(copyEvents.size(), 1u);
}

// The stream hotkey's request: the link on the clipboard and, with a tray
// icon only, the balloon; the page hears nothing.
TEST_F(WatchLink, CopyLinkFromTheHotkey) {
#ifndef _WIN32
  testutil::TrayTestHost tray;
  ASSERT_TRUE(tray.start()) << "no X display, GTK or session bus";
  testutil::TrayHostStandIn& host = tray.host;
#endif
  const std::string link = "http://127.0.0.1:8787/stream.php?s=AB23CD";
  setBroadcast({{"active", true}, {"opening", false}, {"link", link}});

  // Without a tray icon: the clipboard only.
  ASSERT_FALSE(trayIconVisible());
  setPendingCopyLink("hotkey");
  std::thread(deliverCopyLink).join();
  collect();
  EXPECT_EQ(testutil::readClipboardText().value_or("(none)"), link);
  EXPECT_TRUE(copyEvents.empty());
  EXPECT_EQ(pendingCopyLink(), "");

#ifndef _WIN32
  // With the icon: the balloon too, with the information icon.
  trayIconAdd();
  ASSERT_TRUE(trayIconVisible());
  copyToClipboard("vorher");
  setPendingCopyLink("hotkey");
  std::thread(deliverCopyLink).join();
  EXPECT_TRUE(tray.waitForNotifications(1));
  EXPECT_EQ(testutil::readClipboardText().value_or("(none)"), link);
  {
    std::lock_guard<std::mutex> lock(host.m);
    ASSERT_EQ(host.notifications.size(), 1u);
    EXPECT_EQ(host.notifications[0],
              "📋 Stream-Link kopiert|Einfach im Chat einfügen (Strg+V) – z. B. in deinem Discord-Channel.");
    EXPECT_EQ(host.icons, std::vector<std::string>{"dialog-information"});
  }
  collect();
  EXPECT_TRUE(copyEvents.empty());
  trayIconRemove();
#endif
}

}  // namespace

}  // namespace vxshell
