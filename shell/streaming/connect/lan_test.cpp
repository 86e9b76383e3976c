/*
 * Exercises LAN discovery in memory: no test starts discovery or announces a group. Datagrams are
 * encoded and parsed as plain strings, LanGroupsSeen is driven with invented ticks so that no test
 * has to wait, and broadcast addresses are worked out from hand-built interface lists. The
 * environment test changes a process-wide variable and removes it again at its end. The last test
 * covers the member id, which several threads request at once and which has to end up in the
 * settings.
 */
#include "streaming/connect/lan.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/testing/testutil.h"
#include "streaming/connect/instanceid.h"

namespace vxshell {
namespace {

using nlohmann::json;

TEST(LanAnnouncement, WrittenCompactWithSortedKeys) {
  EXPECT_EQ(encodeLanAnnouncement({"XK7P2Q", "0a1b2c3d4e5f", "Bär"}),
            "{\"group\":\"XK7P2Q\",\"id\":\"0a1b2c3d4e5f\",\"name\":\"B\xC3\xA4r\",\"varnix\":1}");
  // What it writes, it reads back (from another shell's point of view).
  auto back = parseLanAnnouncement(encodeLanAnnouncement({"XK7P2Q", "0a1b2c3d4e5f", "Bär"}), "ffffffffffff");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, "XK7P2Q");
  EXPECT_EQ(back->name, "Bär");
}

TEST(LanAnnouncement, DatagramsThatCountAndThoseIgnored) {
  const std::string own = "0123456789ab";
  // The 24-byte cut falls right behind the two-byte character here, so 22 n and the whole
  // character stay. The row with 23 n shifts it by one byte and has to lose it.
  const std::string name40 = std::string(22, 'n') + "\xC3\xA4" + std::string(16, 'z');  // 40 bytes, "ä" at 23-24
  // For rows with taken false, code and name stay empty and are not compared.
  struct Case {
    std::string bytes;
    std::string ownId;
    bool taken;
    std::string code, name;
  } cases[] = {
      {R"({"group":"XK7P2Q","id":"b","name":"Lea","varnix":1})", own, true, "XK7P2Q", "Lea"},
      {R"({"group":"xk7p2q","id":"b","name":"Lea","varnix":1})", own, true, "XK7P2Q", "Lea"},
      {R"({"varnix":1,"group":"ABCDEF"})", own, true, "ABCDEF", "PC"},
      {R"({"varnix":1,"group":"ABCDEF","name":""})", own, true, "ABCDEF", "PC"},
      {R"({"varnix":1.0,"group":"ABCDEF","id":"b"})", own, true, "ABCDEF", "PC"},
      {R"({"varnix":1,"group":"ABCDEF","id":"b","name":")" + name40 + "\"}", own, true, "ABCDEF",
       name40.substr(0, 24)},
      // A 40-byte name whose 24th byte lies inside a character: the character goes.
      {R"({"varnix":1,"group":"ABCDEF","name":")" + std::string(23, 'n') + "\xC3\xA4" + std::string(15, 'z') + "\"}",
       own, true, "ABCDEF", std::string(23, 'n')},
      // Own datagrams, also when both ids are empty.
      {R"({"group":"XK7P2Q","id":"0123456789ab","name":"Ich","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P2Q","name":"Ich","varnix":1})", "", false, "", ""},
      // Codes: 0 and 1, a blank, another sign, five or seven characters.
      {R"({"group":"XK7P20","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P21","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7 2Q","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7-2Q","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P2","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P2QA","id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"\u00c4K7P2Q","id":"b","varnix":1})", own, false, "", ""},
      // Foreign, broken or mistyped.
      {R"({"group":"XK7P2Q","id":"b","varnix":2})", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b","varnix":true})", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b","varnix":"1"})", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b"})", own, false, "", ""},
      {R"({"id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":null,"id":"b","varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":7,"varnix":1})", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b","name":["x"],"varnix":1})", own, false, "", ""},
      {R"([{"group":"XK7P2Q","varnix":1}])", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b","varnix":1)", own, false, "", ""},
      {R"({"group":"XK7P2Q","id":"b","varnix":1} trailing)", own, false, "", ""},
      {"{\"group\":\"XK7P2Q\",\"name\":\"\xFF\xFE\",\"varnix\":1}", own, false, "", ""},
      {"", own, false, "", ""},
      {"1", own, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto got = parseLanAnnouncement(c.bytes, c.ownId);
    // A wrong verdict ends the whole test, so later rows do not run; the trace above names the
    // datagram at fault.
    ASSERT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->name, c.name);
    }
  }
}

TEST(LanAnnouncement, LengthLimitOf599Bytes) {
  // A valid announcement padded with blanks to the size under test.
  auto padded = [](std::size_t size) {
    std::string s = R"({"group":"XK7P2Q","id":"b","name":"Lea","varnix":1})";
    // The blanks go behind the opening brace, where JSON allows white space, so only the length
    // differs between the calls. The text has 51 bytes, so 599 takes 548 blanks; a size below 51
    // would wrap the unsigned subtraction.
    s.insert(1, size - s.size(), ' ');
    return s;
  };
  EXPECT_TRUE(parseLanAnnouncement(padded(599), "a"));
  EXPECT_FALSE(parseLanAnnouncement(padded(600), "a"));
  EXPECT_FALSE(parseLanAnnouncement(padded(4000), "a"));
}

TEST(LanGroupsSeen, ListedForTwelveSecondsInCodeOrderThenDropped) {
  LanGroupsSeen seen;
  seen.heard({"ZZZZZZ", "Zoe"}, 1000);
  seen.heard({"AAAAAA", "Ann"}, 5000);
  seen.heard({"MMMMMM", "Max"}, 2000);
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen.current(5000), (List{{"AAAAAA", "Ann"}, {"MMMMMM", "Max"}, {"ZZZZZZ", "Zoe"}}));
  EXPECT_EQ(seen.current(13000), (List{{"AAAAAA", "Ann"}, {"MMMMMM", "Max"}, {"ZZZZZZ", "Zoe"}}));  // 12000 ms old
  // One millisecond later the entry from tick 1000 is 12001 ms old and goes, while those from 2000
  // and 5000 stay.
  EXPECT_EQ(seen.current(13001), (List{{"AAAAAA", "Ann"}, {"MMMMMM", "Max"}}));
  // A new datagram renews the entry and its name.
  seen.heard({"MMMMMM", "Maxi"}, 14000);
  // AAAAAA, last heard at 5000, is now 12001 ms old; MMMMMM counts from its renewal at 14000, not
  // from 2000.
  EXPECT_EQ(seen.current(17001), (List{{"MMMMMM", "Maxi"}}));
  EXPECT_EQ(seen.current(26001), List{});
  // A dropped entry stays gone when the clock is read again earlier.
  EXPECT_EQ(seen.current(20000), List{});
}

TEST(LanGroupsSeen, FloodOfCodesIsBounded) {
  LanGroupsSeen seen;
  // Writes i in base 24 with the letters A to X, so 25 becomes AAAABB. The 5000 codes are all
  // different, and their alphabetical order is the order of i.
  auto code = [](std::size_t i) {
    std::string c(6, 'A');
    for (int k = 5; k >= 0; --k, i /= 24) c[k] = static_cast<char>('A' + i % 24);
    return c;
  };
  for (std::size_t i = 0; i < 5000; ++i) seen.heard({code(i), "x"}, 1000);
  EXPECT_EQ(seen.current(1000).size(), kLanGroupsMax);
  // Known groups keep being renewed while the list is full.
  seen.heard({code(0), "erneuert"}, 9000);
  // code(0) is AAAAAA and sorts first, so the front entry shows whether the renewal got through.
  EXPECT_EQ(seen.current(9000).front().second, "erneuert");
  // Once the flood is older than 12 s, new groups have room again.
  seen.heard({"XK7P2Q", "Lea"}, 14000);
  auto later = seen.current(14000);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].first, "XK7P2Q");
}

// The parse result is dereferenced unchecked, so ip has to be a valid IPv4 or IPv6 literal without
// a port.
vxnet::InterfaceAddress iface(const char* ip, int prefix, bool up = true, bool loopback = false) {
  return vxnet::InterfaceAddress{*vxnet::SockAddr::parse(ip, 0), up, loopback, prefix};
}

TEST(LanBroadcast, AddressesOfTheInterfaces) {
  using List = std::vector<std::string>;
  EXPECT_EQ(broadcastAddressesOf({iface("192.168.178.20", 24)}), (List{"255.255.255.255", "192.168.178.255"}));
  EXPECT_EQ(broadcastAddressesOf({iface("127.0.0.1", 8, true, true), iface("10.1.2.3", 8), iface("172.16.5.9", 20),
                                  iface("10.9.9.9", 32), iface("192.0.2.1", 1), iface("192.0.2.7", 24, false),
                                  iface("fd00::1", 64), iface("192.0.2.8", 0), iface("192.0.2.9", -1),
                                  iface("192.168.178.20", 24)}),
            (List{"255.255.255.255", "10.255.255.255", "172.16.15.255", "10.9.9.9", "255.255.255.255",
                  "192.168.178.255"}));
  EXPECT_EQ(broadcastAddressesOf({}), List{"255.255.255.255"});
}

TEST(LanBroadcast, TargetFromTheEnvironment) {
  testutil::setEnv("VARNIX_LAN_BROADCAST", "10.88.0.255");
  EXPECT_EQ(lanAnnounceTargets(), std::vector<std::string>{"10.88.0.255"});
  // A host name, a port, IPv6 or an octet above 255 leaves no target at all; there is no fallback
  // to the real broadcast addresses, which would let test datagrams out.
  for (const char* bad : {"lan.example", "10.88.0.255:8788", "::1", "10.88.0.256"}) {
    testutil::setEnv("VARNIX_LAN_BROADCAST", bad);
    EXPECT_TRUE(lanAnnounceTargets().empty()) << bad;
  }
  testutil::unsetEnv("VARNIX_LAN_BROADCAST");
  EXPECT_EQ(lanAnnounceTargets().front(), "255.255.255.255");
}

TEST(InstanceId, MadeOnceStoredAndShared) {
  testutil::IsolatedFolders folders{"instance-id"};
  resetSettingsStateForTests();
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector has its full size beforehand, so the
  // references stay valid.
  for (auto& id : ids) threads.emplace_back([&id] { id = groupMemberId(); });
  for (auto& t : threads) t.join();
  const std::string first = ids[0];
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One distinct value means that looking for a stored id and making one is a single step for
  // concurrent callers.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(settingValue(loadSettings(), "groupMemberId", ""), first);
  EXPECT_EQ(instanceId(), first);
  // A stored id is kept as it is.
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s["groupMemberId"] = "00aa11bb22cc"; }));
  EXPECT_EQ(groupMemberId(), "00aa11bb22cc");
}

}  // namespace
}  // namespace vxshell
