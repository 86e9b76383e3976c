// The group client against tools/groupservice/groupservice.py, which a CTest
// fixture starts: rooms made, joined, kept and left through the channels, the
// own entry as the service receives it, and answers of a broken service.
#include "streaming/connect/group.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/groupservice_testutil.h"
#include "streaming/streaming.h"

namespace vxshell {

namespace {

using json = nlohmann::json;

// The size is compared first, so an empty or shortened id fails here instead of passing a loop
// that finds nothing to reject.
bool isLowerHex(const std::string& s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Covers both ways a text can name a code: a link parameter anywhere in it, or the code alone with
// blanks around it. A null code in the table stands for a text that must give no result.
TEST(GroupCode, FromALinkOrABareCode) {
  const struct {
    const char* text;
    const char* code;  // nullptr: names no code
  } cases[] = {
      {"  xk7p2q \t", "XK7P2Q"},
      {"XK7P2Q", "XK7P2Q"},
      {"https://host.example/gruppe.php?code=xk7p2q", "XK7P2Q"},
      {"komm rein: https://host.example/gruppe.php?a=b&Code=AB23CD und tschuess", "AB23CD"},
      {"?code=ABCDEF1 ?code=GHJKLM", "GHJKLM"},  // the first is followed by a word character
      {"https://host.example/gruppe.php?code=xk7p2q_", nullptr},
      {"xcode=ABCDEF", nullptr},
      {"XK7P2", nullptr},   // five characters
      {"XK7P21", nullptr},  // 1 never belongs to a code
      {"XK7P20", nullptr},
      {"XK 7P2Q", nullptr},
      {"", nullptr},
      {"XK7P2Q\xC3\xA4", nullptr},
  };
  for (const auto& c : cases) {
    // The text is upper-cased before the search, so "&Code=AB23CD" is found like "?code=" and
    // "xk7p2q" comes back in capitals. A '?' or '&' must stand directly before the word, which
    // rules out "xcode=ABCDEF".
    const std::optional<std::string> code = groupCodeFromText(c.text);
    // A missing code shows up as "(none)" in the failure message instead of dereferencing an empty
    // optional. In the other branch *code is evaluated only after the expectation failed, when
    // there is a value.
    if (c.code)
      EXPECT_EQ(code.value_or("(none)"), c.code) << c.text;
    else
      EXPECT_FALSE(code) << c.text << " gave " << *code;
  }
  // A long text of blanks is no code and no trouble.
  EXPECT_FALSE(groupCodeFromText(std::string(1 << 20, ' ') + "?code="));
}

// The limit is 24 bytes, not characters, and a character that crosses it is dropped whole: 23
// letters and a two-byte character make 25 bytes, so 23 remain; 22 letters and a four-byte
// character make 26, so 22 remain.
TEST(PlayerName, CutAtACharacterBoundary) {
  const struct {
    std::string user, name;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      {std::string(22, 'a') + "\xC3\xA4\xC3\xB6", std::string(22, 'a') + "\xC3\xA4"},  // 24 bytes fit
      {std::string(23, 'a') + "\xC3\xA4", std::string(23, 'a')},                      // 24th byte inside
      {std::string(22, 'a') + "\xF0\x9F\x8E\xAE", std::string(22, 'a')},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(playerNameFrom(c.user), c.name) << c.user;
  // The real name depends on the account that runs the test, so only its limits can be checked. It
  // must not be empty, although playerNameFrom gives an empty name for an empty user.
  EXPECT_FALSE(playerName().empty());
  EXPECT_LE(playerName().size(), 24u);
}

// Runs the real client in the test's process: channel handlers are called directly, HTTP goes to
// the local service, and events for the page end up in two lists. The group state, the broadcast
// status and the main window are process-wide, so SetUp replaces them and TearDown puts back
// neutral values for the next test.
class Group : public ::testing::Test, protected testutil::GroupServiceControl {
 protected:
  // Being a member, this exists before SetUp writes the settings file and lasts until after
  // TearDown.
  testutil::IsolatedFolders folders{"group"};
  // Stays 0 when SetUp skips. GoogleTest still calls TearDown then, which uses this value to see
  // that there is nothing to undo.
  WindowHandle window = 0, previousMain = 0;
  std::vector<json> groupEvents, broadcastEvents;

  void SetUp() override {
    // Comes before any process-wide state is touched. A successful call has also emptied the
    // service, so rooms, rules and recorded calls of an earlier test cannot leak in.
    if (!useGroupService()) GTEST_SKIP() << "no group service stand-in";
    resetSettingsStateForTests();
    // Blanks after the address belong to no request.
    store({{"groupRelayUrl", serviceUrl() + "  "}});
    initUiThread();
    // Keeps the payloads of two channels in order of arrival and ignores other messages. The lists
    // grow only once the queued work runs, so a test calls deliver() before it looks at them.
    window = createWindowHandle([this](WindowHandle, UiMessage& m) {
      if (m.id != WM_SHELL_WEBMSG) return;
      const json e = json::parse(m.text);
      if (e.value("channel", "") == "group-status") groupEvents.push_back(e["payload"]);
      if (e.value("channel", "") == "broadcast-status") broadcastEvents.push_back(e["payload"]);
    });
    // The exchange installs the recording window and yields the former one in a single step, for
    // TearDown to restore.
    previousMain = mainWindow.exchange(window);
    // An active broadcast lets group-start and group-join go ahead without starting one. The empty
    // linkV6 reaches the service as null, and linkV4 is the address the stream's link returns to
    // after leaving.
    setBroadcast({{"active", true},
                  {"opening", false},
                  {"link", "http://192.168.1.5:8787/"},
                  {"linkV4", "http://203.0.113.7:8787/"},
                  {"linkV6", ""}});
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = nullptr;
  }
  void TearDown() override {
    if (!window) return;
    // A test may end while still in a group, as BrokenServiceAnswersAtTheStart does, and would
    // otherwise leave the heartbeat armed for the next one.
    killTimer(IDT_GROUP_HEARTBEAT);
    {
      std::lock_guard<std::mutex> lock(groupStateMutex);
      groupState = nullptr;
    }
    setBroadcast(inactiveBroadcastStatus());
    endViewerKey();
    // The former window goes back in before this one is destroyed, so mainWindow never names a
    // dead window.
    mainWindow.store(previousMain);
    destroyWindowHandle(window);
  }

  // Replaces the whole settings file. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void store(const json& settings) { ASSERT_TRUE(writeFile(settingsPath(), settings.dump())); }
  static void setBroadcast(const json& status) {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = status;
  }
  // Looks the handler up by name and asks the record's own argument test first; arguments it
  // refuses give null and the handler does not run. An unknown name is a test failure, not a null
  // that could pass for a refusal.
  static json channel(const char* name, const json& args = json::array()) {
    for (const ChannelRecord& c : groupChannels())
      if (std::string(c.name) == name) {
        ChannelFrameScope frame;
        return c.test(args) ? c.handler(name, args) : json(nullptr);
      }
    ADD_FAILURE() << name;
    return nullptr;
  }
  // Delivers what was posted to the main window.
  void deliver() { runQueuedUiWork(); }
  // Returns a copy made under the lock, so the caller can inspect it while a heartbeat on another
  // thread changes the state.
  static json state() {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    return groupState;
  }
  // A second member entered into the room directly at the service.
  void otherMemberJoins(const std::string& code, const json& entry) const {
    // Bypasses the client, so its own state learns of the member only at the next heartbeat. The
    // service records this call among its requests too.
    const HttpResult r = httpPostJson(serviceUrl() + "?a=update&code=" + code, entry.dump(), 5000);
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

// One group's life from creation to leaving. The steps build on each other: each expects the room,
// the members and the recorded calls as the previous one left them.
TEST_F(Group, StartHeartbeatAndLeave) {
  const json started = channel("group-start");
  ASSERT_EQ(started["active"], true) << started;
  const std::string code = started["code"];
  ASSERT_TRUE(groupCodeFromText(code)) << code;
  const std::string self = groupMemberId();
  EXPECT_TRUE(isLowerHex(self, 12)) << self;
  // The whole object is compared, so an additional or missing field fails as well as a wrong
  // value.
  EXPECT_EQ(started, json({{"active", true},
                           {"code", code},
                           {"link", serviceUrl() + "?code=" + code},
                           {"members", {{{"id", self}, {"name", playerName()}, {"isSelf", true}, {"streaming", true}}}},
                           {"relayUnreachable", false}}));
  EXPECT_TRUE(timerArmed(IDT_GROUP_HEARTBEAT));
  EXPECT_EQ(loadSettings()["groupLastCode"], code);

  // What the service received: a room, then the own entry with the viewer key.
  const json calls = requests();
  // Creating a room does not enter it: the first call obtains the code, the second puts the own
  // entry in. The size is asserted first because both elements are read below.
  ASSERT_EQ(calls.size(), 2u) << calls;
  EXPECT_EQ(calls[0]["line"], "POST /gruppe.php?a=create HTTP/1.1");
  EXPECT_EQ(calls[0]["body"], "{}");
  EXPECT_EQ(calls[1]["line"], "POST /gruppe.php?a=update&code=" + code + " HTTP/1.1");
  // The body is parsed before the comparison, so key order and spacing do not matter.
  const json entry = json::parse(calls[1]["body"].get<std::string>());
  EXPECT_EQ(entry, json({{"id", self},
                         {"name", playerName()},
                         {"linkV4", "http://203.0.113.7:8787/"},
                         {"linkV6", nullptr},
                         {"streaming", true},
                         {"vk", viewerKey()}}));
  EXPECT_TRUE(isLowerHex(entry["vk"], 32));
  // Headers come as name and value pairs in no assumed position, hence the search through the
  // list.
  bool jsonType = false;
  for (const json& h : calls[1]["headers"])
    if (h[0] == "Content-Type" && h[1] == "application/json") jsonType = true;
  EXPECT_TRUE(jsonType) << calls[1]["headers"];

  // The page heard the group and the stream's new link.
  deliver();
  // Calling back() on an empty vector is undefined, so these checks must be ASSERT and stop the
  // test.
  ASSERT_FALSE(groupEvents.empty());
  EXPECT_EQ(groupEvents.back(), started);
  ASSERT_FALSE(broadcastEvents.empty());
  EXPECT_EQ(broadcastEvents.back()["link"], serviceUrl() + "?code=" + code);

  // Another member enters; the heartbeat brings it. An entry without
  // "streaming" counts as streaming.
  otherMemberJoins(code, {{"id", "0badc0ffee00"}, {"name", "Mara"}});
  setBroadcast({{"active", false}});  // a stopped broadcast keeps the group
  // groupRefreshThread expects its caller to have raised this flag and lowers it when done. The
  // test raises it by hand and runs the function on its own thread, so the result is complete when
  // the call returns.
  groupRefreshBusy = true;
  groupRefreshThread();
  EXPECT_FALSE(groupRefreshBusy.load());
  const json status = channel("group-status");
  // Members keep the order in which they entered. The own entry now says streaming false because
  // the broadcast was stopped before the refresh sent it.
  EXPECT_EQ(status["members"],
            json({{{"id", self}, {"name", playerName()}, {"isSelf", true}, {"streaming", false}},
                  {{"id", "0badc0ffee00"}, {"name", "Mara"}, {"isSelf", false}, {"streaming", true}}}));
  EXPECT_EQ(requests().back()["line"], "POST /gruppe.php?a=update&code=" + code + " HTTP/1.1");

  // A second group while in one: no call.
  forgetRequests();
  // Starting again simply returns the current status, while joining is an error even with a
  // well-formed code.
  EXPECT_EQ(channel("group-start"), status);
  EXPECT_EQ(channel("group-join", {"AB23CD"}), json({{"active", false}, {"error", "already-in-group"}}));
  EXPECT_TRUE(requests().empty());

  // Leaving: the "leave" with the own id, the stream's link back to the public one.
  setBroadcast({{"active", true}, {"opening", false}, {"link", "x"}, {"linkV4", "http://203.0.113.7:8787/"}});
  EXPECT_EQ(channel("group-leave"), json({{"active", false}, {"lastCode", code}}));
  EXPECT_FALSE(timerArmed(IDT_GROUP_HEARTBEAT));
  const json left = requests();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["line"], "POST /gruppe.php?a=leave&code=" + code + " HTTP/1.1");
  EXPECT_EQ(json::parse(left[0]["body"].get<std::string>()), json({{"id", self}}));
  // The room outlives the leave because another member is still in it; LeaveWhenTheShellCloses
  // shows it vanish with the last one.
  EXPECT_EQ(rooms()[code], json::array({{{"id", "0badc0ffee00"}, {"name", "Mara"}}}));
  deliver();
  EXPECT_EQ(groupEvents.back(), json({{"active", false}, {"lastCode", code}}));
  EXPECT_EQ(broadcastEvents.back()["link"], "http://203.0.113.7:8787/");
  // Not in a group: leaving again and a heartbeat call nothing.
  forgetRequests();
  EXPECT_EQ(channel("group-leave"), json({{"active", false}, {"lastCode", code}}));
  groupHeartbeat();
  EXPECT_TRUE(requests().empty());
}

TEST_F(Group, JoinByCodeOrLink) {
  // The host entry keeps the room alive when the client leaves, so the second round of the loop
  // below can join the same code again.
  ASSERT_EQ(controlCall("PUT", "/rooms", {{"XK7P2Q", {{{"id", "aaaaaaaaaaaa"}, {"name", "Host"}}}}}).status, 200);
  // Texts that name no code make no call.
  for (const char* text : {"XK7P2", "XK7P21", "gruppe.php?code=XK7P2"})
    EXPECT_EQ(channel("group-join", {text}), json({{"active", false}, {"error", "bad-code"}})) << text;
  // A number or a missing argument gives null, unlike a string without a code, which gets an error
  // object.
  EXPECT_EQ(channel("group-join", {42}), nullptr);
  EXPECT_EQ(channel("group-join"), nullptr);
  EXPECT_TRUE(requests().empty());

  for (const char* text : {" xk7p2q ", "Schau: https://host.example/gruppe.php?code=xk7p2q"}) {
    const json joined = channel("group-join", {text});
    ASSERT_EQ(joined["active"], true) << text << joined;
    EXPECT_EQ(joined["code"], "XK7P2Q");
    // The list is the service's reply to the own update, so it holds the host first and then the
    // member just entered.
    EXPECT_EQ(joined["members"].size(), 2u);
    EXPECT_EQ(joined["members"][0]["name"], "Host");
    EXPECT_EQ(joined["members"][1]["isSelf"], true);
    EXPECT_TRUE(timerArmed(IDT_GROUP_HEARTBEAT));
    EXPECT_EQ(channel("group-leave")["lastCode"], "XK7P2Q");
  }
  // A room that does not exist: the service's own error.
  EXPECT_EQ(channel("group-join", {"ZZZZZZ"}), json({{"active", false}, {"error", "no-room"}}));
  EXPECT_TRUE(state().is_null());
  EXPECT_FALSE(timerArmed(IDT_GROUP_HEARTBEAT));
}

TEST_F(Group, HeartbeatFailuresAndTheRoomsEnd) {
  const json started = channel("group-start");
  ASSERT_EQ(started["active"], true);
  const std::string code = started["code"];
  // Answers that are no reply object, then one that is an error: each counts.
  rule({{"action", "update"}, {"garbage", 3000}, {"times", 1}});
  rule({{"action", "update"}, {"json", json::array({1, 2})}, {"times", 1}});
  rule({{"action", "update"}, {"status", 500}, {"json", {{"ok", false}, {"error", "busy"}}}, {"times", 1}});
  rule({{"action", "update"}, {"close", true}, {"times", 1}});
  // Each rule serves one update, so the four beats use up the four rules and the fifth gets a
  // regular answer. relayUnreachable is already true after the first failure; there is no
  // threshold.
  for (int fails = 1; fails <= 4; ++fails) {
    groupHeartbeat();
    EXPECT_EQ(state()["relayFails"], fails);
    EXPECT_EQ(channel("group-status")["relayUnreachable"], true);
  }
  EXPECT_EQ(channel("group-status")["code"], code);  // the group stays
  EXPECT_TRUE(timerArmed(IDT_GROUP_HEARTBEAT));
  groupHeartbeat();
  // One good reply takes the count from 4 straight back to 0 rather than lowering it by one.
  EXPECT_EQ(state()["relayFails"], 0);
  EXPECT_EQ(channel("group-status")["relayUnreachable"], false);

  // A reply for a group that was left meanwhile is dropped.
  rule({{"action", "update"}, {"delayMs", 600}, {"json", {{"ok", false}, {"error", "no-room"}}}, {"times", 1}});
  std::thread beat(groupHeartbeat);
  // The reply is held back for 600 ms. After 200 ms the beat is meant to be waiting for it, so the
  // state is exchanged between request and reply. Were the late "no-room" applied, it would end
  // the group NEWONE.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    // The state is written directly because leaving and joining through the channels would make
    // calls of their own and could use up the delayed rule.
    groupState = {{"code", "NEWONE"}, {"members", json::array()}, {"relayFails", 0}};
  }
  beat.join();
  EXPECT_EQ(state()["code"], "NEWONE");
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    // Puts the original code back, so the next heartbeat asks for the room that is removed below.
    groupState = {{"code", code}, {"members", json::array()}, {"relayFails", 0}};
  }

  // The room is gone: the group ends without a "leave".
  ASSERT_EQ(controlCall("PUT", "/rooms", json::object()).status, 200);
  forgetRequests();
  groupHeartbeat();
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /gruppe.php?a=update&code=" + code + " HTTP/1.1"});
  // The last code survives even when the service ended the group.
  EXPECT_EQ(channel("group-status"), json({{"active", false}, {"lastCode", code}}));
  EXPECT_FALSE(timerArmed(IDT_GROUP_HEARTBEAT));
  deliver();
  EXPECT_EQ(groupEvents.back(), json({{"active", false}, {"lastCode", code}}));
}

TEST_F(Group, BrokenServiceAnswersAtTheStart) {
  const struct {
    const char* what;
    json rule;
  } cases[] = {
      {"garbage", {{"garbage", 5000}}},
      {"a JSON array", {{"json", json::array({{{"ok", true}, {"code", "AB23CD"}}})}}},
      {"no code", {{"json", {{"ok", true}}}}},
      {"an empty code", {{"json", {{"ok", true}, {"code", ""}}}}},
      {"a code of another type", {{"json", {{"ok", true}, {"code", 42}}}}},
      {"a code that is no code", {{"json", {{"ok", true}, {"code", "AB&x=1"}}}}},
      {"a code in lower case", {{"json", {{"ok", true}, {"code", "ab23cd"}}}}},
      {"ok false", {{"json", {{"ok", false}, {"code", "AB23CD"}}}}},
      {"ok as text", {{"json", {{"ok", "true"}, {"code", "AB23CD"}}}}},
      {"a closed connection", {{"close", true}}},
      {"a huge object", {{"huge", 4 << 20}, {"status", 503}}},
      {"slower than the time-out", {{"delayMs", 9500}, {"json", {{"ok", true}, {"code", "AB23CD"}}}}},
  };
  // Whatever is wrong with the reply, the page gets the same error and no state or timer remains.
  // The exact request list also shows that the client neither retries nor goes on to enter a room.
  for (const auto& c : cases) {
    forgetRequests();
    // The table is const, so each rule is copied before the action and the single use are added.
    json r = c.rule;
    r["action"] = "create";
    r["times"] = 1;
    rule(r);
    // A lower-case code counts as a broken answer here, although the same spelling is accepted
    // from a user's text in JoinByCodeOrLink.
    EXPECT_EQ(channel("group-start"), json({{"active", false}, {"error", "relay-unreachable"}})) << c.what;
    EXPECT_TRUE(state().is_null()) << c.what;
    EXPECT_FALSE(timerArmed(IDT_GROUP_HEARTBEAT)) << c.what;
    EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /gruppe.php?a=create HTTP/1.1"}) << c.what;
  }
  // A member list of another type at the join: the group with no members.
  forgetRequests();
  rule({{"action", "update"}, {"json", {{"ok", true}, {"members", "viele"}}}, {"times", 1}});
  ASSERT_EQ(controlCall("PUT", "/rooms", {{"AB23CD", json::array()}}).status, 200);
  const json joined = channel("group-join", {"AB23CD"});
  EXPECT_EQ(joined["active"], true);
  EXPECT_EQ(joined["members"], json::array());
  // Members that are no objects are shown empty, not dropped.
  rule({{"action", "update"}, {"json", {{"ok", true}, {"members", {7, {{"id", 5}}}}}}, {"times", 1}});
  groupHeartbeat();
  // The number 7 has no fields and the id 5 is not text, so both entries get empty strings.
  // Neither is the own member, as an empty id does not equal the own one, and a missing
  // "streaming" counts as true.
  EXPECT_EQ(channel("group-status")["members"],
            json({{{"id", ""}, {"name", ""}, {"isSelf", false}, {"streaming", true}},
                  {{"id", ""}, {"name", ""}, {"isSelf", false}, {"streaming", true}}}));
}

TEST_F(Group, NoBroadcastNoCall) {
  setBroadcast({{"active", false}});
  // The broadcast cannot start here (no relay beside the test).
  EXPECT_EQ(channel("group-start"), json({{"active", false}, {"error", "stream-start-failed"}}));
  EXPECT_EQ(channel("group-join", {"AB23CD"}), json({{"active", false}, {"error", "stream-start-failed"}}));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(channel("group-status"), json({{"active", false}, {"lastCode", ""}}));
}

TEST_F(Group, MemberIdMadeOnceAndKept) {
  EXPECT_FALSE(loadSettings().contains("groupMemberId"));
  // Each thread writes its own element and the vector is not resized meanwhile, so the strings
  // need no lock. They are read only after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::string& id : ids) threads.emplace_back([&id] { id = groupMemberId(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_TRUE(isLowerHex(ids[0], 12)) << ids[0];
  EXPECT_EQ(loadSettings()["groupMemberId"], ids[0]);
  EXPECT_EQ(groupMemberId(), ids[0]);
  // The other settings stay.
  EXPECT_EQ(loadSettings()["groupRelayUrl"], serviceUrl() + "  ");
}

TEST_F(Group, LeaveWhenTheShellCloses) {
  const json started = channel("group-start");
  ASSERT_EQ(started["active"], true);
  const std::string code = started["code"];
  forgetRequests();
  // Called directly instead of on a thread of its own, so the request has been made when it
  // returns. Code and id are passed in rather than looked up.
  leaveGroupOnExitThread(code, groupMemberId());
  const json calls = requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["line"], "POST /gruppe.php?a=leave&code=" + code + " HTTP/1.1");
  EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>()), json({{"id", groupMemberId()}}));
  EXPECT_FALSE(rooms().contains(code));  // its only member left
}

TEST(GroupService, DefaultEndpoint) {
  testutil::IsolatedFolders folders{"group-default"};
  resetSettingsStateForTests();
  // An address of blanks alone counts as not set, so the built-in one is used.
  ASSERT_TRUE(writeFile(settingsPath(), R"({"groupRelayUrl": "   "})"));
  const std::string url = groupRelayUrl();
  // rfind with position 0 can match only at the start, which makes it a prefix test. The 11 below
  // is the length of "/gruppe.php".
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 11), "/gruppe.php");
}

}  // namespace

}  // namespace vxshell
