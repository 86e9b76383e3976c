/*
 * Checks the address type and the choice of host addresses, mostly through tables of literals with
 * their expected results. The fixed tables cover text forms, refused input, equality across
 * families and the selection rules without depending on the machine. Only the last test reads the
 * real interface list, so it asserts just what holds on different machines.
 */
#include "net/address.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace vxnet;

// Each literal is parsed and printed again, so the expected text is the normal form and not the
// input: upper case hex is lowered, zero runs are compressed and mapped IPv4 becomes a dotted
// quad.
TEST(SockAddr, TextForms) {
  struct Case {
    const char* literal;
    uint16_t port;
    bool v4;
    const char* ip;
    const char* text;
  } cases[] = {
      {"192.0.2.7", 50000, true, "192.0.2.7", "192.0.2.7:50000"},
      // An IPv4 client of a dual-stack socket: the mapped prefix is dropped.
      {"::ffff:192.0.2.7", 8189, true, "192.0.2.7", "192.0.2.7:8189"},
      {"::FFFF:c000:0207", 1, true, "192.0.2.7", "192.0.2.7:1"},
      {"2001:db8::1", 3478, false, "2001:db8::1", "[2001:db8::1]:3478"},
      {"2001:DB8:0:0:0:0:0:1", 0, false, "2001:db8::1", "[2001:db8::1]:0"},
      {"::1", 9, false, "::1", "[::1]:9"},
      {"::", 65535, false, "::", "[::]:65535"},
      {"0.0.0.0", 80, true, "0.0.0.0", "0.0.0.0:80"},
      // Mapped only with ffff in front: a compatible address stays IPv6.
      {"::192.0.2.7", 5, false, "::192.0.2.7", "[::192.0.2.7]:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto a = SockAddr::parse(c.literal, c.port);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->isV4(), c.v4);
    EXPECT_EQ(a->port(), c.port);
    EXPECT_EQ(a->ip(), c.ip);
    EXPECT_EQ(a->toString(), c.text);
    EXPECT_TRUE(isIpLiteral(c.literal));
  }
}

TEST(SockAddr, RefusesWhatIsNoLiteral) {
  using namespace std::string_view_literals;
  for (std::string_view text : {""sv, "localhost"sv, "[::1]"sv, "192.0.2.1:80"sv, "192.0.2"sv, "256.0.0.1"sv,
                                " 192.0.2.1"sv, "192.0.2.1 "sv, "::1%lo"sv, "2001:db8:::1"sv, "192.0.2.1\0.5"sv,
                                "192.0.2.1\r\na=candidate"sv}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(SockAddr::parse(text, 1).has_value());
    EXPECT_FALSE(isIpLiteral(text));
  }
}

TEST(SockAddr, BytesEqualityAndHash) {
  SockAddr v4 = SockAddr::fromV4({192, 0, 2, 7}, 4000);
  SockAddr::Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(v4.bytes(), mapped);
  // The same IPv4 peer arriving as IPv4 or as mapped IPv6 (with a stray
  // scope) is one address.
  SockAddr viaV6 = SockAddr::fromV6(mapped, 4000, 3);
  EXPECT_EQ(v4, viaV6);
  // Equal addresses must hash alike, or an unordered container could hold the same peer twice.
  EXPECT_EQ(SockAddrHash{}(v4), SockAddrHash{}(viaV6));
  EXPECT_EQ(*SockAddr::parse("192.0.2.7", 4000), v4);

  SockAddr::Bytes ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Five addresses go in and four remain, because v4 and viaV6 are equal. The two link-local
  // entries have the same hash, as the scope is not hashed, and rely on operator== to stay apart.
  std::unordered_set<SockAddr, SockAddrHash> set = {v4, viaV6, SockAddr::fromV4({192, 0, 2, 7}, 4001),
                                                    SockAddr::fromV6(ll, 4000, 1), SockAddr::fromV6(ll, 4000, 2)};
  EXPECT_EQ(set.size(), 4u);  // other port and other scope are other addresses

  EXPECT_EQ(SockAddr::loopbackV4(1).toString(), "127.0.0.1:1");
  EXPECT_EQ(SockAddr::anyV4(2).toString(), "0.0.0.0:2");
  EXPECT_EQ(SockAddr::loopbackV6(3).toString(), "[::1]:3");
  EXPECT_EQ(SockAddr::anyV6(4).toString(), "[::]:4");
  EXPECT_TRUE(SockAddr::parse("127.1.2.3", 0)->isLoopback());
  EXPECT_TRUE(SockAddr::loopbackV6(0).isLoopback());
  EXPECT_FALSE(SockAddr::parse("::2", 0)->isLoopback());
}

TEST(HostAddresses, ChoiceOverTheInterfaceList) {
  // The literal must parse, since the result is dereferenced unchecked. The prefix length keeps
  // its default of -1, as the selection does not read it.
  auto at = [](const char* ip, bool up = true, bool loopback = false) {
    return InterfaceAddress{*SockAddr::parse(ip, 0), up, loopback};
  };
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> list;
    std::vector<std::string> expected;
  } cases[] = {
      {"global IPv6 after IPv4, each once",
       {at("2001:db8::5"), at("192.0.2.7"), at("192.0.2.7"), at("198.51.100.1"), at("2001:db8::5")},
       {"192.0.2.7", "198.51.100.1", "2001:db8::5"}},
      {"no loopback, IPv6 link-local or multicast, nothing that is down",
       {at("127.0.0.1", true, true), at("::1", true, true), at("fe80::1"), at("febf::1"), at("ff02::1"),
        at("203.0.113.9", false), at("169.254.10.1"), at("10.0.0.2", true, false)},
       {"169.254.10.1", "10.0.0.2"}},
      {"an address on a loopback interface is loopback", {at("10.1.1.1", true, true), at("fec0::1")}, {"fec0::1"}},
      {"only loopback: the loopback addresses", {at("127.0.0.1", true, true), at("::1", true, true)},
       {"127.0.0.1", "::1"}},
      {"nothing", {}, {}},
  };
  // Whole vectors are compared, so the order of the addresses is checked along with the choice.
  for (const Case& c : cases) EXPECT_EQ(hostAddressesOf(c.list), c.expected) << c.name;
}

// The loop accepts an empty host list; the last check needs at least one interface address, and a
// loopback one is enough because interfaceAddresses does not filter.
TEST(HostAddresses, TheSystemListGivesLiterals) {
  std::vector<std::string> hosts = localHostAddresses();
  for (const std::string& h : hosts) EXPECT_TRUE(isIpLiteral(h)) << h;
  EXPECT_FALSE(interfaceAddresses().empty());
}
