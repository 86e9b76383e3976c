// The gateway client on a LAN that tests/e2e/shell/upnp_router_test.py builds:
// this program runs in the namespace "lan" (192.168.77.2) behind "router"
// (192.168.77.1, WAN 45.67.89.10 on its veth "wan0", IPv6 on both sides), where either miniupnpd
// runs, a stand-in that answers garbage, or nothing. Each world is one run of
// this program, so each sees a first lookup of its own; `upnpc` (miniupnpc)
// checks the mappings independently.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "streaming/connect/router_testutil.h"
#include "streaming/connect/upnp.h"

namespace vxshell {

namespace {

constexpr const char* kRouter = "192.168.77.1";
constexpr const char* kLan = "192.168.77.2";
constexpr const char* kWan = "45.67.89.10";

using testutil::upnpcList;
std::string run(const std::string& command) { return testutil::commandOutput(command); }

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::string world() {
  const char* w = std::getenv("VARNIX_UPNP_WORLD");
  return w ? w : "";
}

}  // namespace

class MiniUpnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (world() != "miniupnpd") GTEST_SKIP() << "not in the miniupnpd world";
  }
};

TEST_F(MiniUpnpd, LookupOncePerProcessGivesTheRouterAndItsName) {
  const std::vector<std::string> found = discoverIgd(3000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind(std::string("http://") + kRouter + ":", 0), 0u) << found[0];

  auto service = upnpGateway().findIgd();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->controlUrl.rfind(std::string("http://") + kRouter + ":", 0), 0u) << service->controlUrl;
  EXPECT_NE(service->serviceType.find("WANIPConnection"), std::string::npos) << service->serviceType;
  EXPECT_EQ(service->localAddress, kLan);
  EXPECT_EQ(upnpGateway().routerName(), "Heimrouter im Test");

  // From now on the router cannot be found any more; the process keeps what
  // it found.
  ASSERT_EQ(run("nft add table ip upnpblock && nft add chain ip upnpblock out "
                "'{ type filter hook output priority 0; }' && nft add rule ip upnpblock out udp dport 1900 drop && "
                "echo ok"),
            "ok\n");
  EXPECT_TRUE(discoverIgd(1000).empty());
  const auto t = std::chrono::steady_clock::now();
  auto again = upnpGateway().findIgd();
  EXPECT_LT(msSince(t), 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->controlUrl, service->controlUrl);
  EXPECT_EQ(upnpGateway().getExternalIp(), kWan);
  run("nft delete table ip upnpblock");
}

TEST_F(MiniUpnpd, StreamPortsMappedAndRemovedAsUpnpcSeesThem) {
  EXPECT_EQ(upnpGateway().getExternalIp(), kWan);
  EXPECT_NE(upnpcList().find(std::string("ExternalIPAddress = ") + kWan), std::string::npos);

  ASSERT_TRUE(upnpGateway().addPortMapping(8787, "TCP", "Varnix Stream"));
  ASSERT_TRUE(upnpGateway().addPortMapping(8189, "UDP", "Varnix Stream Medien"));
  std::string list = upnpcList();
  EXPECT_NE(list.find(std::string("TCP  8787->") + kLan + ":8787  'Varnix Stream'"), std::string::npos) << list;
  EXPECT_NE(list.find(std::string("UDP  8189->") + kLan + ":8189  'Varnix Stream Medien'"), std::string::npos)
      << list;

  upnpGateway().deletePortMapping(8787, "TCP");
  upnpGateway().deletePortMapping(8189, "UDP");
  list = upnpcList();
  EXPECT_EQ(list.find("8787->"), std::string::npos) << list;
  EXPECT_EQ(list.find("8189->"), std::string::npos) << list;
}

TEST_F(MiniUpnpd, RouterThatRefusesAMappingGivesFalse) {
  // The router's rules allow ports from 1024 only.
  EXPECT_FALSE(upnpGateway().addPortMapping(80, "TCP", "Varnix Verbindungstest"));
  EXPECT_EQ(upnpcList().find("80->"), std::string::npos);
}

// miniupnpd opens a pinhole only for the IPv6 address that asks; this
// request comes over IPv4, as the firewall service is found over IPv4: a
// refusal, read as no pinhole. (The stand-in below shows the accepted case.)
TEST_F(MiniUpnpd, Ipv6PinholeAskedOverIpv4IsRefused) {
  auto firewall = upnpGateway().findIpv6FirewallService();
  ASSERT_TRUE(firewall);
  EXPECT_EQ(firewall->controlUrl.rfind(std::string("http://") + kRouter + ":", 0), 0u) << firewall->controlUrl;
  EXPECT_EQ(firewall->localAddress, "");
  EXPECT_EQ(upnpGateway().addPinhole("2001:db8:77::2", 8189, "UDP"), "");
  const std::string chain = run("ip netns exec router nft list chain inet filter miniupnpd");
  EXPECT_EQ(chain.find("dport 8189"), std::string::npos) << chain;
}

class GarbageDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (world() != "garbage") GTEST_SKIP() << "not in the garbage world";
  }
};

// The stand-in announces several descriptions: one that floods, one whose
// answer claims another host, and one gateway whose first services point
// off the device or carry a service type that would break the request,
// whose name holds control characters and whose external address is markup.
TEST_F(GarbageDevice, NothingItSaysReachesARequestUnchecked) {
  auto service = upnpGateway().findIgd();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->controlUrl, std::string("http://") + kRouter + ":5431/ctl/ok");
  EXPECT_EQ(upnpGateway().routerName(), "B\xc3\xb6ser Router[31m");
  EXPECT_EQ(upnpGateway().getExternalIp(), "");
  EXPECT_FALSE(upnpGateway().addPortMapping(8787, "TCP", "Varnix Stream"));

  // The stand-in's record of what reached it.
  const char* log = std::getenv("VARNIX_UPNP_STANDIN_LOG");
  ASSERT_NE(log, nullptr);
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string requests = all.str();
  EXPECT_NE(requests.find("GET /flood.xml"), std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /desc.xml"), std::string::npos) << requests;
  EXPECT_NE(requests.find("POST /ctl/ok"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/elsewhere"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("POST /ctl/injected"), std::string::npos) << requests;
}

// The stand-in's firewall service makes pinhole 42 for UDP and answers a TCP
// pinhole with an id that is no number.
TEST_F(GarbageDevice, PinholeRequestsAndTheirIds) {
  auto firewall = upnpGateway().findIpv6FirewallService();
  ASSERT_TRUE(firewall);
  EXPECT_EQ(firewall->controlUrl, std::string("http://") + kRouter + ":5431/ctl/fw");
  EXPECT_EQ(upnpGateway().addPinhole("2001:db8:77::2", 8189, "UDP"), "42");
  EXPECT_EQ(upnpGateway().addPinhole("2001:db8:77::2", 8787, "TCP"), "");
  EXPECT_EQ(upnpGateway().addPinhole("192.168.77.2", 8787, "TCP"), "");
  upnpGateway().deletePinhole("42");
  upnpGateway().deletePinhole("1</UniqueID><x>");

  std::ifstream in(std::getenv("VARNIX_UPNP_STANDIN_LOG"));
  std::stringstream all;
  all << in.rdbuf();
  const std::string requests = all.str();
  EXPECT_NE(requests.find("WANIPv6FirewallControl:1\"><RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>"
                          "2001:db8:77::2</InternalClient><InternalPort>8189</InternalPort><Protocol>17</Protocol>"
                          "<LeaseTime>86400</LeaseTime>"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("<InternalPort>8787</InternalPort><Protocol>6</Protocol>"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("192.168.77.2</InternalClient>"), std::string::npos) << requests;
  EXPECT_NE(requests.find("WANIPv6FirewallControl:1\"><UniqueID>42</UniqueID>"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("<x>"), std::string::npos) << requests;
}

class NoRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (world() != "none") GTEST_SKIP() << "not in the world without a router";
  }
};

TEST_F(NoRouter, SearchEndsAfterItsWindowAndTheFailureIsKept) {
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(upnpGateway().findIgd());
  EXPECT_GE(msSince(t), 2900);
  t = std::chrono::steady_clock::now();
  EXPECT_FALSE(upnpGateway().addPortMapping(8787, "TCP", "Varnix Stream"));
  EXPECT_EQ(upnpGateway().getExternalIp(), "");
  EXPECT_FALSE(upnpGateway().findIgd());
  EXPECT_LT(msSince(t), 1000);
  EXPECT_EQ(upnpGateway().routerName(), "");
}

}  // namespace vxshell
