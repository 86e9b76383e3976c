// The doorman: admission decisions with injected clocks, the stored lists
// through the channels, signed offers, and offers refused or let through by
// the real viewer server.
#include "streaming/admission/doorman.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "net/socket.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

namespace {

using json = nlohmann::json;

// Calls a channel as the page would: the record's argument test runs first, and null stands for
// arguments it turned down. An unknown channel name fails the test.
json callChannel(const char* name, const json& args) {
  for (const ChannelRecord& c : streamingChannels())
    if (std::string(c.name) == name) return c.test(args) ? c.handler(name, args) : json(nullptr);
  ADD_FAILURE() << name;
  return nullptr;
}

// viewerKey makes a new key only while a broadcast is active, so the tests with signatures depend
// on this.
void setBroadcastActive(bool active) {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  broadcastStatus = json{{"active", active}};
}

class Doorman : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"doorman"};
  // The two clocks are independent: tick ages denials, grants and remembered signatures, unixNow
  // dates signatures and stored records. Both are atomic because the viewer server may read them
  // from its own threads.
  std::atomic<std::uint64_t> tick{5000000};
  std::atomic<std::int64_t> unixNow{1700000000};
  WindowHandle window = 0, previousMain = 0;
  // Counted by the window handler and set back to 0 by posts().
  int doormanPosts = 0;
  std::vector<json> lists;  // payloads of "doorman-list" to the main page

  void SetUp() override {
    resetSettingsStateForTests();
    resetDoormanForTests();
    // The clocks capture this fixture, so TearDown has to take them out again before it is gone.
    setDoormanClockForTests([this] { return tick.load(); }, [this] { return unixNow.load(); });
    initUiThread();
    window = createWindowHandle([this](WindowHandle, UiMessage& m) {
      if (m.id == WM_SHELL_DOORMAN) ++doormanPosts;
      if (m.id == WM_SHELL_WEBMSG) {
        const json e = json::parse(m.text);
        // Each pushed list is kept, so a test can look at the last one with lists.back().
        if (e.value("channel", "") == "doorman-list") lists.push_back(e["payload"]);
      }
    });
    // The doorman posts to whatever mainWindow holds; the former handle is kept for TearDown.
    previousMain = mainWindow.exchange(window);
    setBroadcastActive(true);
  }
  void TearDown() override {
    setBroadcastActive(false);
    // Put back before the window is destroyed, so mainWindow never names a dead handle.
    mainWindow.store(previousMain);
    destroyWindowHandle(window);
    setDoormanClockForTests({}, {});
    resetDoormanForTests();
  }
  // Delivers what was posted; the number of WM_SHELL_DOORMAN since the last call.
  int posts() {
    // Posted messages reach the handler only when the queue runs, so the count is read after this.
    runQueuedUiWork();
    return std::exchange(doormanPosts, 0);
  }
  // Replaces the whole settings file: keys left out of the argument are gone afterwards.
  void store(const json& settings) { ASSERT_TRUE(writeFile(settingsPath(), settings.dump())); }
  // A new broadcast after the one before stopped now.
  void nextBroadcast() {
    // The broadcast status stays active, so the next viewerKey() makes a fresh key at once.
    endViewerKey();
    doormanBroadcastStopped();
  }
};

TEST_F(Doorman, AskAllowAndDenyWithItsMinute) {
  EXPECT_EQ(admitViewer("v1", "Anna"), "pending");
  EXPECT_EQ(posts(), 1);
  // The clock stands still until a test moves it, so this is the exact tick of the request.
  const std::uint64_t asked = tick;
  EXPECT_EQ(pendingDoormanRequests(), json::parse(R"([{"at":)" + std::to_string(asked) + R"(,"name":"Anna","vid":"v1"}])"));
  // Asking again with another name renames the request; its time stays.
  tick += 3000;
  EXPECT_EQ(admitViewer("v1", "Anna B"), "pending");
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(pendingDoormanRequests()[0]["name"], "Anna B");
  EXPECT_EQ(pendingDoormanRequests()[0]["at"], asked);

  EXPECT_EQ(callChannel("doorman-decide", {"v1", "allow"}), true);
  runQueuedUiWork();
  ASSERT_FALSE(lists.empty());
  // The decision itself pushed the list, now without v1.
  EXPECT_EQ(lists.back(), json::array());
  // A granted entry answers before the name is looked at, so an empty one does no harm.
  EXPECT_EQ(admitViewer("v1", ""), "granted");
  EXPECT_EQ(admitViewer("v1", "Anna"), "granted");
  // Granted answers leave the main window alone.
  EXPECT_EQ(posts(), 0);

  EXPECT_EQ(admitViewer("v2", "Ben"), "pending");
  EXPECT_EQ(callChannel("doorman-decide", {"v2", "deny"}), true);
  // One millisecond short of the 60000 ms hold; the single step below ends it.
  tick += 59999;
  EXPECT_EQ(admitViewer("v2", "Ben"), "denied");
  tick += 1;
  EXPECT_EQ(admitViewer("v2", "Ben"), "pending");  // a new request
  EXPECT_EQ(pendingDoormanRequests()[0]["at"], tick.load());
  // Another action changes nothing; an empty id is refused, other arguments fall through.
  EXPECT_EQ(callChannel("doorman-decide", {"v2", "vielleicht"}), true);
  EXPECT_EQ(admitViewer("v2", "Ben"), "pending");
  EXPECT_EQ(callChannel("doorman-decide", {"", "allow"}), false);
  // The channel's argument test turns these down, so the handler does not run and callChannel
  // gives null.
  EXPECT_EQ(callChannel("doorman-decide", {"v2"}), nullptr);
  EXPECT_EQ(callChannel("doorman-decide", {"v2", 1}), nullptr);
  EXPECT_EQ(admitViewer("", "Niemand"), "denied");
}

// The name is cut first and trimmed second, and several cases hang on that order: 22 letters, two
// blanks and "y" lose the "y" to the cut, then the two blanks to the trim.
TEST_F(Doorman, NamesAreCutToTwentyFourBytesAndTrimmedOfBlanks) {
  struct Case {
    std::string name;
    std::string stored;  // empty: no request and no popup
  } cases[] = {
      {"", ""},
      {"     ", ""},
      {std::string(24, ' ') + "Spaet", ""},  // the blanks fill the 24 bytes
      {"  Lea  ", "Lea"},
      {"\tTab", "\tTab"},  // only blanks are trimmed
      {std::string(30, 'n'), std::string(24, 'n')},
      {std::string(22, 'x') + "  y", std::string(22, 'x')},
      {"Anna%20B", "Anna%20B"},  // as the query carries it
  };
  int i = 0;
  for (const Case& c : cases) {
    // A separate id for each case, so that no case renames the entry of another.
    const std::string vid = "n" + std::to_string(i++);
    EXPECT_EQ(admitViewer(vid, c.name), "pending") << c.name;
    EXPECT_EQ(posts(), c.stored.empty() ? 0 : 1) << c.name;
    // Stays null when the viewer has no request, which is what a name without content must give.
    json found = nullptr;
    for (const json& p : pendingDoormanRequests())
      if (p["vid"] == vid) found = p["name"];
    EXPECT_EQ(found, c.stored.empty() ? json(nullptr) : json(c.stored)) << c.name;
  }
}

TEST_F(Doorman, AlwaysAndBanAreStoredAndOutliveTheBroadcast) {
  store({{"streamBanned", {{"v3", {{"name", "Alt"}, {"since", 1000}}}}}, {"other", 1}});
  EXPECT_EQ(admitViewer("v3", "Cleo"), "banned");
  // Rewriting the file without the ban lifts it at the next ask: admitViewer loads the settings
  // each time.
  store({{"other", 1}});
  EXPECT_EQ(admitViewer("v3", "Cleo"), "pending");
  unixNow = 1700000123;
  // v3 still has its pending request, which supplies the name "Cleo" for the stored record.
  EXPECT_EQ(callChannel("doorman-decide", {"v3", "always"}), true);
  AppSettings s = loadSettings();
  EXPECT_EQ(s["streamRegulars"]["v3"], (json{{"name", "Cleo"}, {"since", 1700000123000}}));
  // A decision changes the two lists and leaves other settings in place.
  EXPECT_EQ(s["other"], 1);
  EXPECT_EQ(admitViewer("v3", "Cleo"), "granted");

  // A regular is let in without a request of its own: taken off the list
  // after the broadcast, it is not one of its recent viewers.
  EXPECT_EQ(callChannel("doorman-decide", {"v9", "always"}), true);  // no request: the list all the same
  EXPECT_EQ(loadSettings()["streamRegulars"]["v9"]["name"], "Gast");
  EXPECT_EQ(admitViewer("v9", "Kai"), "granted");
  // v3 was granted through an entry and becomes a recent viewer here; v9 was let in by the list
  // alone and does not.
  nextBroadcast();
  EXPECT_EQ(callChannel("doorman-remove", {"regular", "v9"}), true);
  EXPECT_EQ(admitViewer("v9", "Kai"), "pending");
  EXPECT_EQ(admitViewer("v3", "Cleo"), "granted");  // still a regular

  // Banning also takes v3 off the regulars. Its entry went with the last broadcast, and as a
  // regular it got no new one.
  EXPECT_EQ(callChannel("doorman-decide", {"v3", "ban"}), true);
  s = loadSettings();
  EXPECT_FALSE(s["streamRegulars"].contains("v3"));
  EXPECT_EQ(s["streamBanned"]["v3"]["name"], "Gast");  // no request in this broadcast: no name
  EXPECT_EQ(admitViewer("v3", "Cleo"), "banned");
  nextBroadcast();
  // The ban has to hold after the settings state is reset as well.
  resetSettingsStateForTests();
  EXPECT_EQ(admitViewer("v3", "Cleo"), "banned");

  EXPECT_EQ(callChannel("doorman-lists", json::array()),
            json::parse(R"({"banned":[{"name":"Gast","since":1700000123000,"vid":"v3"}],"regulars":[]})"));
  EXPECT_EQ(callChannel("doorman-remove", {"banned", "v3"}), true);
  // v3 was let in before the first stop, so without this step its recent grant would answer
  // "granted" once the ban is lifted. At exactly 900000 ms that grant has run out.
  tick += 900000;  // long after the broadcast that let it in
  EXPECT_EQ(admitViewer("v3", "Cleo"), "pending");
  EXPECT_EQ(callChannel("doorman-remove", {"banned"}), nullptr);
  // An unknown list name is accepted and changes nothing.
  EXPECT_EQ(callChannel("doorman-remove", {"nirgends", "v3"}), true);
  EXPECT_EQ(loadSettings()["other"], 1);
}

TEST_F(Doorman, ListsAsThePageSeesThem) {
  EXPECT_EQ(callChannel("doorman-lists", json::array()), json::parse(R"({"banned":[],"regulars":[]})"));
  // One damaged record of each kind: a name that is a number, a since that is text, a record that
  // is no object, a fractional-type number (3.5e3 becomes 3500) and one too large for int64
  // (becomes 0).
  store({{"streamRegulars",
          {{"b", {{"name", "Bo"}, {"since", 2000}}}, {"a", {{"name", 7}, {"since", "x"}}}, {"c", 5},
           {"d", {{"since", 3.5e3}}}, {"e", {{"since", 1e300}}}}},
         {"streamBanned", "kein Objekt"}});
  EXPECT_EQ(callChannel("doorman-lists", json::array()), json::parse(R"({"banned":[],"regulars":[
      {"name":"Gast","since":0,"vid":"a"},{"name":"Bo","since":2000,"vid":"b"},{"name":"Gast","since":0,"vid":"c"},
      {"name":"Gast","since":3500,"vid":"d"},{"name":"Gast","since":0,"vid":"e"}]})"));
  // A list that is no object is replaced by the next decision.
  EXPECT_EQ(callChannel("doorman-decide", {"z", "ban"}), true);
  // The text stored before is gone and the list holds only the new ban.
  EXPECT_EQ(doormanListEntries(loadSettings()["streamBanned"]).size(), 1u);
}

TEST_F(Doorman, RecentViewersComeBackWithinFifteenMinutes) {
  EXPECT_EQ(admitViewer("v4", "Dora"), "pending");
  EXPECT_EQ(admitViewer("v5", "Emil"), "pending");
  callChannel("doorman-decide", {"v4", "allow"});
  callChannel("doorman-decide", {"v5", "allow"});
  // Still pending at the stop, so the stop does not remember it.
  EXPECT_EQ(admitViewer("v6", "Fritz"), "pending");  // never let in
  const std::uint64_t stop = tick;
  nextBroadcast();
  EXPECT_EQ(pendingDoormanRequests(), json::array());

  // The last millisecond of the fifteen minutes.
  tick = stop + 899999;
  // Let in without a name: the entry made for it takes the guest name, which the next decision
  // stores.
  EXPECT_EQ(admitViewer("v4", ""), "granted");
  EXPECT_EQ(admitViewer("v6", "Fritz"), "pending");
  // Its new entry carries the guest name: "always" stores that.
  callChannel("doorman-decide", {"v4", "always"});
  EXPECT_EQ(loadSettings()["streamRegulars"]["v4"]["name"], "Gast");
  // v5 has not asked since the stop. Had it done so a millisecond earlier, it would hold a granted
  // entry and be let in here too.
  tick = stop + 900000;
  EXPECT_EQ(admitViewer("v5", "Emil"), "pending");
}

// Builds the same message as signatureMatches: body, "|" and the time stamp text unchanged.
std::string sign(const std::string& key, const std::string& body, const std::string& ts) {
  return hmacSha256Hex(key, body + "|" + ts);
}

TEST_F(Doorman, SignedOffers) {
  const std::string key = viewerKey();
  // Sixteen random bytes as hex.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asking again must not make another key, or signatures already handed out would stop matching.
  EXPECT_EQ(viewerKey(), key);
  const std::string body = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n";
  const std::string now = std::to_string(unixNow.load());
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The accepted cases carry different time stamps and so different signatures; a shared one would
  // be refused as a repeat. The signature covers the time stamp text and not its value, which is
  // why a leading zero on one side only is refused while a leading blank on both sides passes.
  struct Case {
    const char* what;
    std::string signature, ts;
    bool ok;
  } cases[] = {
      {"now", sign(key, body, now), now, true},
      {"60 s old", sign(key, body, "1699999940"), "1699999940", true},
      {"60 s ahead", sign(key, body, "1700000060"), "1700000060", true},
      {"61 s old", sign(key, body, "1699999939"), "1699999939", false},
      {"61 s ahead", sign(key, body, "1700000061"), "1700000061", false},
      {"leading blank, signed as sent", sign(key, body, " 1700000001"), " 1700000001", true},
      {"digits and more, signed as sent", sign(key, body, "1700000002x"), "1700000002x", true},
      {"signed with a leading zero, sent without", sign(key, body, "01700000003"), "1700000003", false},
      {"signed without, sent with a leading zero", sign(key, body, "1700000004"), "01700000004", false},
      {"upper-case hex", upper(sign(key, body, "1700000005")), "1700000005", false},
      {"another key", sign("00112233445566778899aabbccddeeff", body, "1700000006"), "1700000006", false},
      {"another body", sign(key, body + " ", "1700000007"), "1700000007", false},
      {"cut signature", sign(key, body, "1700000008").substr(0, 63), "1700000008", false},
      {"no signature", "", now, false},
      {"no time stamp", sign(key, body, ""), "", false},
      {"zero", sign(key, body, "0"), "0", false},
      {"no digits", sign(key, body, "abc"), "abc", false},
      {"negative", sign(key, body, "-1700000000"), "-1700000000", false},
      {"huge", sign(key, body, std::string(40, '9')), std::string(40, '9'), false},
      {"huge negative", sign(key, body, "-" + std::string(40, '9')), "-" + std::string(40, '9'), false},
      {"int64 edge", sign(key, body, "9223372036854775807"), "9223372036854775807", false},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyViewerSignature(body, c.signature, c.ts), c.ok) << c.what;

  // Each signature passes once: a replayed offer is refused while its time
  // stamp would still pass.
  EXPECT_FALSE(verifyViewerSignature(body, sign(key, body, now), now));
  // 119999 ms after it was accepted the signature is still remembered. Only tick moves: unixNow
  // stays, so the stamp 60 s ahead is still fresh and the refusal comes from the memory alone.
  tick += kSignatureMemoryMs - 1;
  EXPECT_FALSE(verifyViewerSignature(body, sign(key, body, "1700000060"), "1700000060"));

  // The next broadcast has another key; no broadcast has none.
  const std::string later = "1700000010";
  nextBroadcast();
  const std::string next = viewerKey();
  EXPECT_NE(next, key);
  // Correct for the old key and never used before, so only the change of key can refuse it.
  EXPECT_FALSE(verifyViewerSignature(body, sign(key, body, later), later));
  EXPECT_TRUE(verifyViewerSignature(body, sign(next, body, later), later));
  // Has to come before the key is ended: while the broadcast counts as active, viewerKey() would
  // make a new key.
  setBroadcastActive(false);
  endViewerKey();
  EXPECT_EQ(viewerKey(), "");
  EXPECT_FALSE(verifyViewerSignature(body, sign("", body, later), later));
}

// The long and large texts end at 10^15 with their sign. 18446744073709551616 is 2^64, which plain
// 64-bit arithmetic would wrap to 0.
TEST(DoormanText, TimeStampsNeverOverflow) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1700000000", 1700000000},
      {"  \t1700000000", 1700000000},
      {"+5", 5},
      {"-5", -5},
      {"17x99", 17},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"x1", std::nullopt},
      {"- 1", std::nullopt},
      {std::string(5000, '9'), 1000000000000000},
      {"-" + std::string(5000, '9'), -1000000000000000},
      {"18446744073709551616", 1000000000000000},
  };
  // The message shows 30 characters at most, as two of the texts have 5000 digits.
  for (const Case& c : cases) EXPECT_EQ(signatureSeconds(c.text), c.seconds) << c.text.substr(0, 30);
  EXPECT_TRUE(signatureFresh(100, 40));
  EXPECT_FALSE(signatureFresh(100, 39));
  EXPECT_TRUE(signatureFresh(40, 100));
  EXPECT_FALSE(signatureFresh(39, 100));
  // The two ends of int64 lie 2^64 - 1 apart, which fits the unsigned distance but would overflow
  // a signed one.
  EXPECT_FALSE(signatureFresh(INT64_MAX, INT64_MIN));
  EXPECT_FALSE(signatureFresh(INT64_MIN, INT64_MAX));
  EXPECT_TRUE(signatureFresh(INT64_MAX, INT64_MAX - 60));
  EXPECT_TRUE(signatureFresh(INT64_MIN, INT64_MIN + 60));
}

TEST(DoormanText, SignatureMemoryIsBounded) {
  // Room for three signatures, each kept for 1000 ms.
  SignatureMemory memory(3, 1000);
  EXPECT_TRUE(memory.firstUse("a", 0));
  EXPECT_FALSE(memory.firstUse("a", 999));
  EXPECT_TRUE(memory.firstUse("a", 1000));  // forgotten after its time
  EXPECT_TRUE(memory.firstUse("b", 1001));
  EXPECT_TRUE(memory.firstUse("c", 1002));
  EXPECT_TRUE(memory.firstUse("d", 1003));  // full: the oldest goes
  EXPECT_EQ(memory.size(), 3u);
  // At 1003 the table held a, b and c, so d pushed out a. That makes a new again here; it pushes
  // out b, and d is still known in the next line.
  EXPECT_TRUE(memory.firstUse("a", 1004));
  EXPECT_FALSE(memory.firstUse("d", 1005));
  SignatureMemory big;
  // The same time for each call, so nothing expires and only the capacity holds the size down.
  for (int i = 0; i < 10000; ++i) big.firstUse(std::to_string(i), 5);
  EXPECT_EQ(big.size(), kSignatureMemorySize);
}

// One request to the viewer server on loopback: the status and the body.
std::pair<int, std::string> ask(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& body, bool origin) {
  vxnet::Socket s = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(port), 2000);
  // Status 0 stands for no connection, or below for an answer too short to hold a status.
  if (s == vxnet::kInvalidSocket) return {0, ""};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n" +
                    (origin ? "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n" : "") +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  vxnet::sendAll(s, req.data(), req.size(), 2000);
  std::string out;
  char buf[4096];
  // Reads until the server closes the connection, an error occurs or 5 s pass without data.
  for (long n; (n = vxnet::receiveSome(s, buf, sizeof buf, 5000)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  vxnet::closeSocket(s);
  // "HTTP/1.1 " takes 9 characters and the status 3 more, so 12 are needed before the number at
  // offset 9 is read.
  if (out.size() < 12) return {0, out};
  const auto end = out.find("\r\n\r\n");
  return {std::atoi(out.c_str() + 9), end == std::string::npos ? "" : out.substr(end + 4)};
}

TEST_F(Doorman, TheViewerServerRefusesWhatTheDoormanRefuses) {
  vxsrv::Server server;
  // Port 0 lets the system pick a free port, which is read back below.
  ASSERT_TRUE(server.start(0, handlePlayerRequest));
  const uint16_t port = server.port();
  store({{"streamDoorman", true}});
  const std::string key = viewerKey();
  const std::string body = "v=0\r\n";
  // The values go into the query unescaped, which works because the tests use plain letters,
  // digits and hyphens here.
  auto offer = [&](const std::string& vid, const std::string& ts, const std::string& sig) {
    return "/whep?vid=" + vid + "&name=Gina&ts=" + ts + "&sig=" + sig;
  };
  const std::string now = std::to_string(unixNow.load());
  const std::pair<int, std::string> unauthorized{401, "unauthorized"};
  // A page in a browser on this machine sends an Origin: admitted like any viewer.
  EXPECT_EQ(ask(port, "POST", "/whep?vid=g1&name=Gina", body, true), unauthorized);
  // The right length and valid hex, but not the HMAC of this body.
  EXPECT_EQ(ask(port, "POST", offer("g1", now, std::string(64, 'a')), body, true), unauthorized);
  EXPECT_EQ(ask(port, "POST", offer("g1", "1699999939", sign(key, body, "1699999939")), body, true), unauthorized);
  EXPECT_EQ(ask(port, "POST", offer("g1", "1700000061", sign(key, body, "1700000061")), body, true), unauthorized);
  // Signed without the leading zero but sent with it, so the signed text differs.
  EXPECT_EQ(ask(port, "POST", offer("g1", "01700000001", sign(key, body, "1700000001")), body, true),
            unauthorized);
  // 403 instead of 401: the signature was accepted and the viewer now waits for the host.
  EXPECT_EQ(ask(port, "POST", offer("g1", "1699999940", sign(key, body, "1699999940")), body, true),
            (std::pair<int, std::string>{403, "pending"}));
  // Just one notice for all the requests so far: the refused ones did not get as far as admission.
  EXPECT_EQ(posts(), 1);
  // The same offer again is a replay.
  EXPECT_EQ(ask(port, "POST", offer("g1", "1699999940", sign(key, body, "1699999940")), body, true), unauthorized);
  callChannel("doorman-decide", {"g1", "allow"});
  // Needs a stamp not used before, as the earlier signature has been spent.
  const auto admitted = ask(port, "POST", offer("g1", now, sign(key, body, now)), body, true);
  // Past both gates: forwarded to the relay (which is not running here, or
  // is another test's).
  EXPECT_NE(admitted.first, 401) << admitted.second;
  EXPECT_NE(admitted.first, 403) << admitted.second;
  // Body, stamp and signature are the ones g1 has just used, so they are refused under another id
  // as well.
  EXPECT_EQ(ask(port, "POST", offer("g2", now, sign(key, body, now)), body, true).first, 401);  // replay of another's

  // The shell's own programs on this machine send no Origin and are not asked;
  // ending a session needs no signature.
  const auto own = ask(port, "POST", "/whep", body, false);
  EXPECT_NE(own.first, 401);
  EXPECT_NE(own.first, 403);
  EXPECT_NE(ask(port, "DELETE", "/whep/sess-1", "", true).first, 401);
  // With admission switched off, an unsigned offer with an Origin is not refused for its missing
  // signature.
  store({{"streamDoorman", false}});
  EXPECT_NE(ask(port, "POST", "/whep?vid=g3", body, true).first, 401);
  server.stop();
}

}  // namespace

}  // namespace vxshell
