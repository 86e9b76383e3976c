// What the relay is told about ICE: the hosts as given, and a TURN server only
// when the relay can use its URL (one it cannot parse fails every viewer).
#include "streaming/relaycontrol.h"

#include <gtest/gtest.h>

#include "streaming/turnserver.h"

namespace vxshell {

using nlohmann::json;

TEST(IceConfig, TurnServerOnlyWithAUsableUrl) {
  const struct {
    const char* url;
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
    const AppSettings settings = {{"streamTurnEnabled", true},
                                  {"streamTurnUrl", c.url},
                                  {"streamTurnUser", "u"},
                                  {"streamTurnPass", "p\"w"}};
    bool leftOut = true;
    const json body = iceConfigBody({"203.0.113.9", "2001:db8::1"}, settings, leftOut);
    EXPECT_EQ(body["additionalHosts"], json::array({"203.0.113.9", "2001:db8::1"}));
    if (c.sent) {
      EXPECT_FALSE(leftOut);
      EXPECT_EQ(body["iceServers"], json::array({{{"url", c.sent}, {"user", "u"}, {"pass", "p\"w"}}}));
    } else {
      EXPECT_TRUE(leftOut);
      EXPECT_EQ(body["iceServers"], json::array());
    }
  }
}

TEST(IceConfig, NoTurnServerWhenOffOrEmpty) {
  for (const AppSettings& settings :
       {AppSettings::object(), AppSettings{{"streamTurnEnabled", false}, {"streamTurnUrl", "turn.example.org"}},
        AppSettings{{"streamTurnEnabled", true}, {"streamTurnUrl", ""}}}) {
    bool leftOut = true;
    const json body = iceConfigBody({}, settings, leftOut);
    EXPECT_FALSE(leftOut) << settings.dump();
    EXPECT_EQ(body, (json{{"additionalHosts", json::array()}, {"iceServers", json::array()}})) << settings.dump();
  }
}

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
  EXPECT_EQ(storedStreamHosts(AppSettings::object()), V{});
}

}  // namespace vxshell
