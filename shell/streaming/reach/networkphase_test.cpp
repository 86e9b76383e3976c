// The rules of the network phase that need no router: the public links and
// keys of the status, the hosts the relay announces and what an "/instanz"
// answer on the public address tells.
#include "streaming/reach/networkphase.h"

#include <gtest/gtest.h>

namespace vxshell {

namespace {

using json = nlohmann::json;

constexpr const char* kExt = "45.67.89.10";
constexpr const char* kIp6 = "2001:db8:77::2";

}  // namespace

TEST(NetworkPhase, StatusKeysFromTheRoutersAnswers) {
  struct Case {
    const char* what;
    // The rows below fill this in order: external address, whether the TCP and the UDP port were
    // mapped, own IPv6 address, and whether its pinholes were made.
    PhaseOutcome outcome;
    json keys;
  };
  const std::string v4 = "http://45.67.89.10:8787/", v6 = "http://[2001:db8:77::2]:8787/";
  // A row without "link" means that the result must not hold that key at all. This happens when
  // there is neither a working link nor an external address; an external address alone still gives
  // a link, as in the row with one mapping of two.
  const Case cases[] = {
      {"no router, no IPv6", {}, {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"ipv6Only", false},
                                  {"needsForward", false}}},
      {"both ports mapped", {kExt, true, true, "", false},
       {{"linkV4", v4}, {"linkV6", ""}, {"internet", true}, {"ipv6Only", false}, {"needsForward", false},
        {"link", v4}}},
      {"one mapping of two: no IPv4 link, the ports need forwarding", {kExt, true, false, "", false},
       {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"ipv6Only", false}, {"needsForward", true},
        {"link", v4}}},
      {"refused, pinholes made: IPv6 only", {kExt, false, false, kIp6, true},
       {{"linkV4", ""}, {"linkV6", v6}, {"internet", true}, {"ipv6Only", true}, {"needsForward", false},
        {"link", v6}}},
      {"mapped and pinholes: the IPv4 link first", {kExt, true, true, kIp6, true},
       {{"linkV4", v4}, {"linkV6", v6}, {"internet", true}, {"ipv6Only", false}, {"needsForward", false},
        {"link", v4}}},
      {"pinholes refused: the address alone is no link", {"", false, false, kIp6, false},
       {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"ipv6Only", false}, {"needsForward", false}}},
      {"mappings reported without an external address", {"", true, true, "", false},
       {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"ipv6Only", false}, {"needsForward", false}}},
  };
  // The whole objects are compared, so a key too many fails as well as a wrong value.
  for (const Case& c : cases) EXPECT_EQ(publicLinkKeys(c.outcome), c.keys) << c.what;
}

// An empty address adds no entry, and with forced IPv6 the external address is left out even if
// that leaves the list empty. The IPv6 link has brackets, which keep the address's colons apart
// from the port.
TEST(NetworkPhase, HostsListInItsOrder) {
  EXPECT_EQ(publicStreamHosts(kExt, kIp6, false), (std::vector<std::string>{kExt, kIp6}));
  EXPECT_EQ(publicStreamHosts(kExt, kIp6, true), (std::vector<std::string>{kIp6}));
  EXPECT_EQ(publicStreamHosts(kExt, "", true), (std::vector<std::string>{}));
  EXPECT_EQ(publicStreamHosts("", "", false), (std::vector<std::string>{}));
  EXPECT_EQ(ipv6StreamLink(kIp6), "http://[2001:db8:77::2]:8787/");
}

TEST(NetworkPhase, InstanceAnswerOnThePublicAddress) {
  const std::string own = "0a1b2c3d4e5f";
  struct Case {
    const char* what;
    HttpResult answer;
    bool found;
    std::string group;
  };
  // The shell and its group are judged apart: a group of a wrong form or type still leaves the
  // shell found, but gives no group. The number 7 as id cannot equal the own id, which is a
  // string, so it counts as another shell, whereas a missing or null id does not.
  const Case cases[] = {
      {"another shell in a group", {200, R"({"varnix":true,"id":"ffeeddccbbaa","group":"ABC234"})"}, true, "ABC234"},
      {"another shell in no group", {200, R"({"varnix":true,"id":"ffeeddccbbaa","group":null})"}, true, ""},
      {"this shell through the hairpin", {200, R"({"varnix":true,"id":"0a1b2c3d4e5f","group":"ABC234"})"}, false,
       ""},
      {"a group that is no code", {200, R"({"varnix":true,"id":"x","group":"../gruppe?a=leave"})"}, true, ""},
      {"a code in lower case", {200, R"({"varnix":true,"id":"x","group":"abc234"})"}, true, ""},
      {"a group of another type", {200, R"({"varnix":true,"id":"x","group":["ABC234"]})"}, true, ""},
      {"an id of another type counts", {200, R"({"varnix":true,"id":7})"}, true, ""},
      {"no id", {200, R"({"varnix":true,"group":"ABC234"})"}, false, ""},
      {"id null", {200, R"({"varnix":true,"id":null})"}, false, ""},
      {"not the product", {200, R"({"varnix":"true","id":"x"})"}, false, ""},
      {"another answer", {404, R"({"varnix":true,"id":"x"})"}, false, ""},
      {"no answer", {0, ""}, false, ""},
      {"no JSON", {200, "<html>router login</html>"}, false, ""},
      {"an array", {200, R"([{"varnix":true,"id":"x"}])"}, false, ""},
  };
  for (const Case& c : cases) {
    const OtherInstance got = otherInstanceOf(c.answer, own);
    EXPECT_EQ(got.found, c.found) << c.what;
    // Also checked when no shell is found: the group must then be empty, so the code ABC234 in
    // this shell's own answer may not come through.
    EXPECT_EQ(got.group, c.group) << c.what;
  }
}

}  // namespace vxshell
