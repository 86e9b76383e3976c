// What the relay is told about ICE: the hosts as given, and a TURN server only
// when the relay can use its URL (one it cannot parse fails every viewer).
// Which sessions count as viewers, and the codecs the capture program must
// produce as the viewers' demand comes and goes.
#include "streaming/relaycontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/turnserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

using nlohmann::json;

// Runs each row through iceConfigBody with TURN switched on. A usable URL must give exactly one
// server and leftOut false; an unusable one must give no server and leftOut true. The additional
// hosts must arrive either way, so a bad URL costs the TURN server only.
TEST(IceConfig, TurnServerOnlyWithAUsableUrl) {
  const struct {
    const char* url;
    // A URL without a scheme gets "turn:" put in front, so "turn.example.org" is sent as
    // "turn:turn.example.org"; one that already starts with "turn:" or "turns:" is sent as typed.
    const char* sent;  // nullptr: left out
  } cases[] = {
      {"turn.example.org", "turn:turn.example.org"},
      {"turn.example.org:3478", "turn:turn.example.org:3478"},
      {"turn:198.51.100.4:3478?transport=tcp", "turn:198.51.100.4:3478?transport=tcp"},
      {"turns://turn.example.org:5349", "turns://turn.example.org:5349"},
      {"turn:[2001:db8::7]:3478", "turn:[2001:db8::7]:3478"},
      {"turn:[2001:db8::7]", "turn:[2001:db8::7]"},
      {"turn_relay-1.example", "turn:turn_relay-1.example"},
      {"turn.example.org:3478 transport=udp", nullptr},
      {"stun:turn.example.org", nullptr},  // becomes "turn:stun:..."
      {"turn:h:0", nullptr},
      {"turn:h:65536", nullptr},
      {"turn:h:", nullptr},
      {"turn:h:34x", nullptr},
      {"turn:[zz::1]:3478", nullptr},
      {"turn:[2001:db8::7", nullptr},
      {"turn:[192.0.2.1]", nullptr},
      {"turn:h?transport=sctp", nullptr},
      {"turn:", nullptr},
      {"turn://", nullptr},
      {"turn:h\r\nX: y", nullptr},
      {"turn:h\xc3\xa4user", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The quote in the password shows that credentials reach the body unaltered.
    const AppSettings settings = {{"streamTurnEnabled", true},
                                  {"streamTurnUrl", c.url},
                                  {"streamTurnUser", "u"},
                                  {"streamTurnPass", "p\"w"}};
    // Starts at the opposite of what a usable URL must give, so the call has to write false
    // itself.
    bool leftOut = true;
    const json body = iceConfigBody({"203.0.113.9", "2001:db8::1"}, settings, leftOut);
    EXPECT_EQ(body["additionalHosts"], json::array({"203.0.113.9", "2001:db8::1"}));
    if (c.sent) {
      EXPECT_FALSE(leftOut);
      EXPECT_EQ(body["iceServers"], json::array({{{"url", c.sent}, {"user", "u"}, {"pass", "p\"w"}}}));
    } else {
      EXPECT_TRUE(leftOut);
      // The key must exist even without a server: body is const, and operator[] cannot add a
      // missing key to it.
      EXPECT_EQ(body["iceServers"], json::array());
    }
  }
}

// Having no TURN server by choice is not the same as having an unusable one: leftOut must come
// back false when the settings are missing, the switch is off or the URL is empty.
TEST(IceConfig, NoTurnServerWhenOffOrEmpty) {
  for (const AppSettings& settings :
       {AppSettings::object(), AppSettings{{"streamTurnEnabled", false}, {"streamTurnUrl", "turn.example.org"}},
        AppSettings{{"streamTurnEnabled", true}, {"streamTurnUrl", ""}}}) {
    bool leftOut = true;
    const json body = iceConfigBody({}, settings, leftOut);
    EXPECT_FALSE(leftOut) << settings.dump();
    // Compares the whole body, so a stray extra key fails as well as a missing array.
    EXPECT_EQ(body, (json{{"additionalHosts", json::array()}, {"iceServers", json::array()}})) << settings.dump();
  }
}

// Strings are taken in order from an array or from the values of an object, whose keys do not
// matter. A bare string is a list of one. Numbers, booleans and nulls are passed over without
// spoiling the strings beside them.
TEST(IceConfig, StoredHostsInEveryStoredForm) {
  using V = std::vector<std::string>;
  const struct {
    json stored;
    V hosts;
  } cases[] = {
      {json::array({"198.51.100.2", 7, "2001:db8::2", nullptr}), V{"198.51.100.2", "2001:db8::2"}},
      {json{{"v4", "198.51.100.2"}, {"v6", "2001:db8::2"}, {"x", false}}, V{"198.51.100.2", "2001:db8::2"}},
      {"198.51.100.2", V{"198.51.100.2"}},
      {42, V{}},
      {nullptr, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(storedStreamHosts({{"streamLastHosts", c.stored}}), c.hosts) << c.stored.dump();
  // A setting that was never stored reads like a stored null.
  EXPECT_EQ(storedStreamHosts(AppSettings::object()), V{});
}

TEST(CodecDemandSteps, HoldsADroppedCodecForTenSeconds) {
  // One poll after another: (tick, needH264, needAv1, h264Forced) -> text.
  struct Poll {
    // Milliseconds. The hold counts from the first poll that finds the codec unneeded, not from
    // the last that needed it: AV1 is needed at 20000 and unneeded at 22000, so it stays through
    // 32000 and goes at 32001.
    uint64_t at;
    // With forced set, H.264 stays beside AV1 without an H.264 viewer and past the hold, as the
    // poll at 60000 shows.
    bool h264, av1, forced;
    const char* text;
  };
  const struct {
    const char* what;
    std::vector<Poll> polls;
  } timelines[] = {
      {"an AV1 viewer alone",
       {{1000, false, true, false, "h264+av1"},
        {11000, false, true, false, "h264+av1"},  // exactly the hold: kept
        {11001, false, true, false, "av1"}}},
      {"the AV1 viewer leaves",
       {{1000, false, true, false, "h264+av1"},
        {20000, false, true, false, "av1"},
        {22000, false, false, false, "av1"},
        {32000, false, false, false, "av1"},
        {32001, false, false, false, "h264"}}},  // neither held: H.264 comes back
      {"H.264 and AV1 viewers, then the H.264 one leaves",
       {{1000, true, true, false, "h264+av1"},
        {3000, false, true, false, "h264+av1"},
        {13001, false, true, false, "av1"},
        {15000, true, true, false, "h264+av1"}}},  // a new H.264 viewer: at once
      {"H.264 is not given up without AV1",
       {{1000, false, false, false, "h264"}, {60000, false, false, false, "h264"}}},
      {"H.264 forced by the setting",
       {{1000, false, true, true, "h264+av1"}, {60000, false, true, true, "h264+av1"},
        {62000, false, false, true, "h264+av1"}, {72001, false, false, true, "h264"}}},
      {"an AV1 viewer returns within the hold",
       {{1000, true, true, false, "h264+av1"},
        {3000, true, false, false, "h264+av1"},
        {9000, true, true, false, "h264+av1"},
        {13001, true, false, false, "h264+av1"},  // the hold starts anew
        {23001, true, false, false, "h264+av1"},
        {23002, true, false, false, "h264"}}},
  };
  for (const auto& t : timelines) {
    // Each timeline needs a fresh object, since step() carries the holds from one poll to the
    // next; the polls must run in rising tick order.
    CodecDemand d;
    for (const Poll& p : t.polls)
      EXPECT_EQ(d.step(p.h264, p.av1, p.forced, p.at), p.text) << t.what << " at " << p.at;
  }
}

TEST(ViewerList, OnlyRealViewersOfTheStream) {
  // The query and the byte count are the same for all sessions, because no row here is meant to be
  // told apart by them.
  auto session = [](const char* id, const char* path, const char* state, const char* candidate, const char* ua) {
    return json{{"id", id},       {"path", path}, {"state", state}, {"remoteCandidate", candidate},
                {"userAgent", ua}, {"query", ""}, {"bytesSent", 1}};
  };
  // An ordinary browser, so that "a" to "d" can only be dropped for their state, path or address.
  const char* chrome = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  // "a" publishes, "b" is on another path, "c" and "d" come from loopback, "e" has the preview's
  // user agent and 42 is no session at all. "f" must stay although its address contains "::1", so
  // the address has to be compared whole. "g" has no candidate yet and counts as a viewer too.
  const json answer = {{"itemCount", 8},
                       {"items",
                        {session("a", "live", "publish", "host/udp/192.0.2.1/5000", chrome),
                         session("b", "other", "read", "host/udp/192.0.2.2/5000", chrome),
                         session("c", "live", "read", "host/udp/127.0.0.1/5000", chrome),
                         session("d", "live", "read", "host/udp/::1/5000", chrome),
                         session("e", "live", "read", "host/udp/192.0.2.5/5000", "VarnixPreview"),
                         session("f", "live", "read", "srflx/udp/2001:db8::1:0:0:1/5000", chrome),
                         session("g", "live", "read", "", chrome),
                         session("h", "live", "read", "host/udp/198.51.100.8/6000", chrome),
                         42}}};
  const json kept = realViewers(answer);
  std::vector<std::string> ids;
  for (const json& k : kept) ids.push_back(k["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "g", "h"}));
  EXPECT_EQ(kept[2], answer["items"][7]);  // unchanged
  // An answer of the wrong shape gives an empty list and no exception.
  for (const json& bad : {json(nullptr), json::array(), json{{"items", "x"}}, json::object()})
    EXPECT_EQ(realViewers(bad), json::array()) << bad.dump();
}

TEST(ViewerList, EntriesForThePage) {
  // A byte count above 32 bits must survive, and an empty candidate shows the placeholder text in
  // place of an address.
  const json connecting = {{"id", "s1"}, {"remoteCandidate", ""}, {"userAgent", "curl/8"},
                           {"query", "vid=abc&name=Tom&sig=1"}, {"bytesSent", 5000000000}};
  EXPECT_EQ(viewerEntry(connecting, 1700000000000),
            (json{{"id", "s1"}, {"ip", "(verbindet\xe2\x80\xa6)"}, {"ua", describeUserAgent("curl/8")},
                  {"since", 1700000000000}, {"bytes", 5000000000}, {"name", "Tom"}}));
  // No id, user agent or query, and a byte count that is text: the fields checked below fall back
  // to an empty string or 0. The address is what stands between the second slash and the port's
  // slash, so the colons of IPv6 do no harm.
  const json sparse = {{"remoteCandidate", "host/udp/2001:db8::7/9"}, {"bytesSent", "x"}};
  const json entry = viewerEntry(sparse, 0);
  EXPECT_EQ(entry["id"], "");
  EXPECT_EQ(entry["ip"], "2001:db8::7");
  EXPECT_EQ(entry["bytes"], 0);
  EXPECT_EQ(entry["name"], "");

  // The name is returned as it stands in the query, with "%20" left undecoded. The first "name="
  // found counts, even at the end of a longer key, hence "x" for the nickname row.
  const struct {
    const char* query;
    const char* name;
  } names[] = {{"vid=abc&name=Tom&sig=1", "Tom"}, {"name=Anna%20B", "Anna%20B"}, {"vid=1", ""},
               {"name=", ""},                     {"nickname=x&name=y", "x"},    {"", ""}};
  for (const auto& n : names) EXPECT_EQ(queryViewerName(n.query), n.name) << n.query;
}

}  // namespace vxshell
