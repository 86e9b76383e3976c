// The network phase and the address watch on a LAN that
// tests/e2e/shell/network_phase_test.py builds: this program runs in the
// namespace "lan" (192.168.77.2, 2001:db8:77::2) behind "router" (WAN
// 45.67.89.10). Each world is one run of this program (VARNIX_PHASE_WORLD);
// the tests of the other worlds skip. The broadcast is the status that the
// start leaves ("active", "opening") and the real stop; `upnpc` and the
// gateway stand-in's record are the independent checks at the router.
#include "streaming/reach/networkphase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_traybus_linux.h"
#include "desktop/tray/trayicon.h"
#include "host/testutil_uiloop.h"
#include "streaming/broadcast.h"
#include "streaming/connect/group.h"
#include "streaming/connect/groupservice_testutil.h"
#include "streaming/connect/instanceid.h"
#include "streaming/connect/router_testutil.h"
#include "streaming/mediamtx.h"
#include "streaming/reach/routerhelp.h"
#include "streaming/streaming.h"
#include "streaming/viewer/viewerroutes.h"
#include "streaming/viewer/viewerserver.h"

namespace vxshell {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kLanLink = "http://192.168.77.2:8787/";
constexpr const char* kIp6 = "2001:db8:77::2";
constexpr const char* kStandin = "http://192.168.77.1:5433";

using testutil::upnpcList;
std::string run(const std::string& command) { return testutil::commandOutput(command); }
// Port, LAN target and description must match together, so a mapping of the same port to another
// machine or under another name does not count.
bool upnpcShowsStreamPorts(const std::string& list) {
  return list.find("TCP  8787->192.168.77.2:8787  'Varnix Stream'") != std::string::npos &&
         list.find("UDP  8189->192.168.77.2:8189  'Varnix Stream Medien'") != std::string::npos;
}
// Only the outer port and the arrow are searched, so a leftover mapping of either port fails the
// check whatever its target or description.
bool upnpcShowsNoStreamPort(const std::string& list) {
  return list.find("8787->") == std::string::npos && list.find("8189->") == std::string::npos;
}

// The packets an nft counter of the router's table has seen.
long counterOf(const std::string& table) {
  const std::string text = run("ip netns exec router nft list table ip " + table);
  const auto at = text.find("counter packets ");
  // The 16 skips the length of the searched text, and atol stops at the first character that is no
  // digit: "counter packets 12 bytes 720" gives 12. Only the first counter of the table is read;
  // -1 means that none was found.
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 16);
}

// A thread that a failed assertion does not leave running.
struct JoinedThread {
  std::thread thread;
  template <class... Args>
  explicit JoinedThread(Args&&... args) : thread(std::forward<Args>(args)...) {}
  // Destroying a std::thread that is still joinable ends the whole program, and a failed ASSERT
  // returns from the test before its own join. After an explicit join the thread is no longer
  // joinable and nothing happens here.
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

std::string world() {
  const char* w = std::getenv("VARNIX_PHASE_WORLD");
  return w ? w : "";
}

std::string logText() { return readTextFile(streamLogPath()); }

json statusCopy() {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  return broadcastStatus;
}

// The status a broadcast start leaves while its phase runs; its epoch.
uint64_t openingBroadcast() {
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = json{{"active", true},    {"port", 8787},     {"link", kLanLink},   {"linkV4", ""},
                           {"linkV6", ""},      {"lanLink", kLanLink}, {"viewers", 0},    {"quality", ""},
                           {"internet", false}, {"opening", true},  {"encoder", "h264_nvenc"}, {"since", 1000}};
  }
  forwardBalloonShown = false;
  // This start only reads the epoch and does not raise it. A test that stops the broadcast keeps
  // the earlier value, and the phase running with it must then leave the status alone.
  return broadcastEpoch.load();
}

// A broadcast started and its phase run to the end.
void liveBroadcast(const std::vector<std::string>& previous = {}) {
  const uint64_t epoch = openingBroadcast();
  streamNetworkPhase(previous, epoch);
}

std::vector<std::string> storedHosts() {
  std::vector<std::string> hosts;
  const AppSettings s = loadSettings();
  if (s.contains("streamLastHosts"))
    for (const json& h : s["streamLastHosts"]) hosts.push_back(h.get<std::string>());
  return hosts;
}

// Base of the fixtures, each of which names the one world its tests belong to. SetUp gives a test
// an empty log, fresh settings and no pending page events, because several checks are for the
// absence of a text or an event; TearDown ends the broadcast and puts the clock back.
class Phase : public ::testing::Test {
 protected:
  testutil::MainWindowCapture page;
  std::string name_;

  explicit Phase(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp must therefore ask IsSkipped()
    // before it goes on, and TearDown, which gtest still calls after a skip, needs the same world
    // check.
    if (world() != name_) GTEST_SKIP() << "not in the world " << name_;
    removeFile(streamLogPath());
    // The group service of the watch link: a port nobody listens on.
    updateSettings([](AppSettings& s) { s = {{"groupRelayUrl", "http://127.0.0.1:9/gruppe.php"}}; });
    page.takeEvents();
  }
  void TearDown() override {
    if (world() != name_) return;
    stopBroadcast();
    setNetworkPhaseClockForTests(nullptr);
  }
  // The events of all channels are taken at once and those of other channels are dropped here. A
  // later call therefore sees only what was pushed since, even for a different channel.
  std::vector<json> events(const std::string& channel) {
    std::vector<json> out;
    for (auto& [name, payload] : page.takeEvents())
      if (name == channel) out.push_back(payload);
    return out;
  }
  // Compares only the listed keys; the status may hold others. A missing key ends this helper
  // through ASSERT, but not the test that called it.
  static void expectKeys(const json& status, const json& keys) {
    for (auto& [key, value] : keys.items()) {
      ASSERT_TRUE(status.contains(key)) << key << " in " << status.dump();
      EXPECT_EQ(status[key], value) << key << " in " << status.dump();
    }
  }
};

}  // namespace

// ---- no router --------------------------------------------------------------

class NoRouter : public Phase {
 protected:
  NoRouter() : Phase("none") {}
};

TEST_F(NoRouter, BroadcastStaysOnTheLanWithEveryKeySet) {
  liveBroadcast();
  const json status = statusCopy();
  expectKeys(status, {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"ipv6Only", false},
                      {"needsForward", false}, {"forwardHint", nullptr}, {"opening", false}, {"link", kLanLink}});
  // The milliseconds between the two texts differ from run to run, so the log line is searched in
  // two parts.
  EXPECT_NE(logText().find("router-phase: "), std::string::npos) << logText();
  EXPECT_NE(logText().find(" ms (v4=nein v6=nein)"), std::string::npos) << logText();
  // The own IPv6 address is a host even without pinholes.
  EXPECT_EQ(storedHosts(), (std::vector<std::string>{kIp6}));
  const std::vector<json> pushed = events("broadcast-status");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back(), status);
}

TEST_F(NoRouter, AddressWatchWithoutAnyAddressDoesNothing) {
  ASSERT_EQ(run("ip -6 route del default && echo ok"), "ok\n");
  liveBroadcast();
  // A stored host that matches nothing here: if the watch took two empty answers for a changed
  // address, this list would be overwritten and a new status pushed.
  updateSettings([](AppSettings& s) { s["streamLastHosts"] = json::array({"198.51.100.7"}); });
  const json before = statusCopy();
  page.takeEvents();
  watchPublicAddress();
  EXPECT_EQ(statusCopy(), before);
  EXPECT_EQ(storedHosts(), (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_EQ(logText().find("ipwatch"), std::string::npos) << logText();
  EXPECT_TRUE(events("broadcast-status").empty());
  // The route belongs to the namespace, not to the test, and must be back for what runs next. The
  // checks after its deletion are EXPECTs, so a failed one still reaches this line.
  run("ip -6 route add default via 2001:db8:77::1");
}

// ---- miniupnpd maps ---------------------------------------------------------

class MiniUpnpd : public Phase {
 protected:
  MiniUpnpd() : Phase("miniupnpd") {}
};

// This shell's own viewer server answers "/instanz" on the public address
// through the router's hairpin: that is no other shell, the ports are mapped.
TEST_F(MiniUpnpd, MapsThePortsEvenWhenItMeetsItselfAndTheStopRemovesThem) {
  vxsrv::Server own;
  ASSERT_TRUE(own.start(8787, handlePlayerRequest));
  // A count before and after proves that the probe was really sent; without it the test would also
  // pass if the phase never met its own server.
  const long hairpinBefore = counterOf("hairpin");
  liveBroadcast();
  own.stop();
  EXPECT_GT(counterOf("hairpin"), hairpinBefore) << "the probe went through the hairpin";

  const json status = statusCopy();
  expectKeys(status, {{"linkV4", "http://45.67.89.10:8787/"}, {"link", "http://45.67.89.10:8787/"},
                      {"linkV6", ""}, {"internet", true}, {"ipv6Only", false}, {"needsForward", false},
                      {"forwardHint", nullptr}, {"opening", false}});
  EXPECT_TRUE(upnpcShowsStreamPorts(upnpcList())) << upnpcList();
  EXPECT_NE(logText().find(" ms (v4=ok v6=nein)"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("belegt"), std::string::npos) << logText();
  // The IPv6 address is listed although no pinhole was made: linkV6 needs the pinholes, the list
  // of hosts only the address. The IPv4 address comes first.
  EXPECT_EQ(storedHosts(), (std::vector<std::string>{"45.67.89.10", kIp6}));
  const std::string config = readTextFile(tempPath(kMediamtxConfigName));
  EXPECT_NE(config.find("45.67.89.10"), std::string::npos) << config;
  EXPECT_NE(config.find(kIp6), std::string::npos) << config;

  stopBroadcast();
  // The mappings may outlast the return of stopBroadcast, so the router's list is polled rather
  // than read once.
  EXPECT_TRUE(testutil::waitUntil([] { return upnpcShowsNoStreamPort(upnpcList()); }, 10000)) << upnpcList();
}

TEST_F(MiniUpnpd, ForcedIpv6AsksForNoIpv4MappingAndNoProbe) {
  updateSettings([](AppSettings& s) { s["streamForceIPv6"] = true; });
  removeFile(tempPath(kMediamtxConfigName));
  const long probesBefore = counterOf("hairpin");
  // With forced IPv6 the list of hosts is just the IPv6 address, even though the router has an
  // IPv4 one. Passing that same list as the previous hosts makes old and new equal, so neither the
  // settings nor the relay configuration is written.
  liveBroadcast({kIp6});
  EXPECT_EQ(counterOf("hairpin"), probesBefore);
  EXPECT_TRUE(upnpcShowsNoStreamPort(upnpcList())) << upnpcList();
  EXPECT_NE(logText().find(" ms (v4=nein v6=nein)"), std::string::npos) << logText();
  // miniupnpd refuses pinholes asked over IPv4: the broadcast stays on the
  // LAN, and the IPv4 address names no link and no forwarding.
  expectKeys(statusCopy(), {{"linkV4", ""}, {"linkV6", ""}, {"internet", false}, {"needsForward", false},
                            {"forwardHint", nullptr}, {"link", kLanLink}});
  // The hosts did not change: nothing written.
  EXPECT_FALSE(loadSettings().contains("streamLastHosts"));
  EXPECT_FALSE(fileExists(tempPath(kMediamtxConfigName)));
}

// ---- miniupnpd refuses ------------------------------------------------------

class Refusing : public Phase {
 protected:
  Refusing() : Phase("refuse") {}
};

// The router names its public address but refuses the mappings. That address without a working
// link is what sets needsForward, and "link" still names it, ready for ports forwarded by hand.
TEST_F(Refusing, PortsThatStayClosedGiveTheRoutersForwardingHelp) {
  liveBroadcast();
  // This name fits none of the router families, so the expected steps are the generic guide with
  // 8787 and 8189 filled in.
  const RouterHelp help = routerHelp("Heimrouter im Test", 8787, 8189);
  const json status = statusCopy();
  expectKeys(status, {{"needsForward", true}, {"forwardHint", {{"router", help.router}, {"steps", help.steps}}},
                      {"link", "http://45.67.89.10:8787/"}, {"linkV4", ""}, {"internet", false},
                      {"opening", false}});
  EXPECT_EQ(status["forwardHint"]["router"], "Heimrouter im Test");
  EXPECT_TRUE(upnpcShowsNoStreamPort(upnpcList())) << upnpcList();
  EXPECT_NE(logText().find(" ms (v4=nein v6=nein)"), std::string::npos) << logText();
  // No tray icon here: the hint is set, no balloon is shown.
  EXPECT_FALSE(forwardBalloonShown.load());
}

// With a tray icon (a tray host and notification server on a private session
// bus): one warning balloon per broadcast.
TEST_F(Refusing, EachBroadcastThatNeedsForwardingShowsTheBalloonOnce) {
  testutil::TrayTestHost tray;
  ASSERT_TRUE(tray.start()) << "no X display, GTK or session bus";
  testutil::TrayHostStandIn& host = tray.host;
  trayIconAdd();
  ASSERT_TRUE(trayIconVisible());

  liveBroadcast();
  EXPECT_TRUE(forwardBalloonShown.load());
  ASSERT_TRUE(tray.waitForNotifications(1));
  stopBroadcast();
  liveBroadcast();
  EXPECT_TRUE(tray.waitForNotifications(2));
  {
    std::lock_guard<std::mutex> lock(host.m);
    const std::string note = "Stream nur im lokalen Netz erreichbar|Dein Router öffnet die Ports nicht automatisch. "
                             "Klick hier für die Anleitung.";
    EXPECT_EQ(host.notifications, (std::vector<std::string>{note, note}));
    EXPECT_EQ(host.icons, (std::vector<std::string>{"dialog-warning", "dialog-warning"}));
  }
  trayIconRemove();
}

// ---- another shell on the public address ------------------------------------

class AnotherShell : public Phase {
 protected:
  AnotherShell() : Phase("instance") {}
  int control = 0;

  void SetUp() override {
    Phase::SetUp();
    if (IsSkipped()) return;
    auto ports = testutil::groupServicePorts();
    ASSERT_TRUE(ports.count("service") && ports.count("control"));
    control = ports["control"];
    ASSERT_EQ(controlCall("POST", "/reset").status, 200);
    updateSettings([&](AppSettings& s) {
      s["groupRelayUrl"] = "http://127.0.0.1:" + std::to_string(ports["service"]) + "/gruppe.php";
    });
  }
  void TearDown() override {
    Phase::TearDown();
    // groupState is shared by the whole process: a room joined in one test would still be the
    // current group in the next.
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = nullptr;
  }
  LocalHttpResponse controlCall(const std::string& method, const std::string& path,
                                const json& body = nullptr) const {
    return localHttpRequest(control, method, path, body.is_null() ? "" : "application/json", "",
                            body.is_null() ? "" : body.dump());
  }
  static void answer(const json& body) {
    std::ofstream(std::getenv("VARNIX_INSTANCE_ANSWER"), std::ios::trunc) << body.dump();
  }
};

TEST_F(AnotherShell, TakesThisShellIntoTheOthersGroupWithoutMapping) {
  answer({{"varnix", true}, {"id", "ffeeddccbbaa"}, {"group", "ABC234"}});
  // The room starts with the other shell as its only member, so after the join there must be two,
  // with this shell at index 1.
  ASSERT_EQ(controlCall("PUT", "/rooms", {{"ABC234", {{{"id", "ffeeddccbbaa"}, {"name", "Andere"}}}}}).status, 200);
  liveBroadcast();
  EXPECT_NE(logText().find(" ms (v4=nein v6=nein, IPv4 belegt von anderer Instanz)"), std::string::npos)
      << logText();
  EXPECT_TRUE(upnpcShowsNoStreamPort(upnpcList())) << upnpcList();
  EXPECT_NE(logText().find("gruppe: Auto-Join in Raum ABC234 (andere eigene Instanz im Netz)"), std::string::npos)
      << logText();
  EXPECT_EQ(currentGroupCode(), "ABC234");
  EXPECT_EQ(events("group-autojoin"), std::vector<json>{json::object()});
  const json rooms = json::parse(controlCall("GET", "/rooms").body);
  ASSERT_EQ(rooms["ABC234"].size(), 2u) << rooms.dump();
  EXPECT_EQ(rooms["ABC234"][1]["id"], groupMemberId());
  // In the group, its link is the broadcast's.
  expectKeys(statusCopy(), {{"link", groupLink()}, {"opening", false}});
}

TEST_F(AnotherShell, AGroupThatIsNoCodeJoinsNothingAndAFailedJoinIsLogged) {
  // The text begins with a valid code but goes on, as if to add a parameter to a request. The
  // other shell still counts as found, as the log shows; only its group is dropped, so no request
  // may reach the service.
  answer({{"varnix", true}, {"id", "ffeeddccbbaa"}, {"group", "ABC234&a=leave"}});
  liveBroadcast();
  EXPECT_NE(logText().find("IPv4 belegt von anderer Instanz"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("Auto-Join"), std::string::npos) << logText();
  EXPECT_TRUE(json::parse(controlCall("GET", "/requests").body).empty());
  stopBroadcast();

  // A code of a room the service does not know.
  answer({{"varnix", true}, {"id", "ffeeddccbbaa"}, {"group", "ZZZ234"}});
  // This code has the right form, so the join is tried and it is the service that turns it down.
  // The log is not emptied in between, so the check above for no join has to come before this
  // start.
  liveBroadcast();
  EXPECT_NE(logText().find("gruppe: Auto-Join fehlgeschlagen: {\"active\":false,"), std::string::npos) << logText();
  EXPECT_TRUE(events("group-autojoin").empty());
  EXPECT_EQ(currentGroupCode(), "");
}

// ---- the gateway stand-in with IPv6 pinholes --------------------------------

class Standin : public Phase {
 protected:
  Standin() : Phase("standin") {}

  void SetUp() override {
    Phase::SetUp();
    if (IsSkipped()) return;
    config({{"ext", "45.67.89.10"}, {"refuseMappings", false}, {"refusePinholes", false}, {"delayMs", json::object()}});
    ASSERT_EQ(httpPostJson(std::string(kStandin) + "/control/reset", "{}", 3000).status, 200);
  }
  static void config(const json& c) {
    ASSERT_EQ(httpPostJson(std::string(kStandin) + "/control/config", c.dump(), 3000).status, 200);
  }
  static json state() { return json::parse(httpGet(std::string(kStandin) + "/control/state", "", 3000).body); }
  static std::vector<std::string> actions() {
    std::vector<std::string> out;
    // The named copy keeps the JSON alive for the loop; a range over state()["calls"] would refer
    // into a temporary that is already destroyed.
    const json now = state();
    for (const json& c : now["calls"]) out.push_back(c["action"]);
    return out;
  }
  static std::size_t countOf(const std::vector<std::string>& list, const std::string& what) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), what));
  }
  static bool routerHoldsNothing() {
    const json s = state();
    return s["mappings"].empty() && s["pinholes"].empty();
  }
  static bool streamPortsMapped() {
    // A port that is not mapped yields the empty default, so the result is false instead of an
    // exception.
    const json m = state()["mappings"];
    return m.value("8787/TCP", "") == "Varnix Stream" && m.value("8189/UDP", "") == "Varnix Stream Medien";
  }
};

TEST_F(Standin, ForcedIpv6WithPinholesIsIpv6Only) {
  updateSettings([](AppSettings& s) { s["streamForceIPv6"] = true; });
  const long probes = counterOf("probe");
  liveBroadcast();
  EXPECT_EQ(counterOf("probe"), probes) << "no probe of the public address";
  EXPECT_EQ(countOf(actions(), "AddPortMapping"), 0u);
  json pinholes = json::array();
  const json now = state();
  // The ids under which the router files the pinholes are left out, as only address, port and
  // protocol matter. 6 and 17 are the IP protocol numbers of TCP and UDP.
  for (auto& [id, pinhole] : now["pinholes"].items()) pinholes.push_back(pinhole);
  EXPECT_EQ(pinholes, (json{{{"ip", kIp6}, {"port", "8787"}, {"proto", "6"}},
                            {{"ip", kIp6}, {"port", "8189"}, {"proto", "17"}}}));
  expectKeys(statusCopy(), {{"ipv6Only", true}, {"linkV6", "http://[2001:db8:77::2]:8787/"},
                            {"link", "http://[2001:db8:77::2]:8787/"}, {"linkV4", ""}, {"internet", true},
                            {"needsForward", false}});
  EXPECT_NE(logText().find(" ms (v4=nein v6=ok)"), std::string::npos) << logText();
  EXPECT_EQ(storedHosts(), (std::vector<std::string>{kIp6}));

  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

// The stop comes while the router still answers the phase's requests.
TEST_F(Standin, StopDuringThePhaseLeavesNothingAtTheRouter) {
  config({{"delayMs", {{"AddPortMapping", 1000}, {"AddPinhole", 1000}}}});
  const uint64_t epoch = openingBroadcast();
  JoinedThread phase(streamNetworkPhase, std::vector<std::string>{}, epoch);
  ASSERT_TRUE(testutil::waitUntil([] { return countOf(actions(), "AddPortMapping") == 2; }, 5000));
  stopBroadcast();
  // Taken before the phase ends, so the comparison after the join shows that the outdated phase
  // wrote nothing over the stopped status.
  const json stopped = statusCopy();
  phase.join();
  EXPECT_EQ(statusCopy(), stopped);
  EXPECT_EQ(stopped, inactiveBroadcastStatus());
  EXPECT_EQ(logText().find("router-phase"), std::string::npos) << logText();
  EXPECT_FALSE(loadSettings().contains("streamLastHosts"));
  // The phase did ask for both pinholes, so there were mappings and pinholes to take back. It does
  // so before it ends, which is why the next check needs no waiting.
  EXPECT_EQ(countOf(actions(), "AddPinhole"), 2u);
  EXPECT_TRUE(routerHoldsNothing()) << state().dump();
}

// A stop and a new start while the old phase runs: the old phase leaves the
// new broadcast's status alone and takes its mappings and pinholes away
// with it; the new phase maps again.
TEST_F(Standin, StopAndStartDuringThePhaseLeaveTheNewBroadcastAlone) {
  config({{"delayMs", {{"AddPortMapping", 1000}, {"AddPinhole", 1000}}}});
  // openingBroadcast() is evaluated here, before the thread starts, so the old phase holds the
  // epoch from before the stop.
  JoinedThread old(streamNetworkPhase, std::vector<std::string>{}, openingBroadcast());
  ASSERT_TRUE(testutil::waitUntil([] { return countOf(actions(), "AddPortMapping") == 2; }, 5000));
  stopBroadcast();
  const uint64_t epoch = openingBroadcast();
  const json opening = statusCopy();
  old.join();
  EXPECT_EQ(statusCopy(), opening);
  // Checked before the new phase runs: anything the router held now could only come from the old
  // one.
  EXPECT_TRUE(routerHoldsNothing()) << state().dump();

  config({{"delayMs", json::object()}});
  streamNetworkPhase({}, epoch);
  expectKeys(statusCopy(), {{"opening", false}, {"linkV4", "http://45.67.89.10:8787/"},
                            {"linkV6", "http://[2001:db8:77::2]:8787/"}});
  EXPECT_TRUE(streamPortsMapped()) << state().dump();
  EXPECT_EQ(state()["pinholes"].size(), 2u);
  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

// The new broadcast's phase maps while the old phase's mappings are still on
// their way: the same two ports, which the old phase must not delete.
TEST_F(Standin, OldPhaseHandsItsMappingsToTheNewBroadcast) {
  config({{"delayMs", {{"AddPortMapping", 1500}}}});
  JoinedThread old(streamNetworkPhase, std::vector<std::string>{}, openingBroadcast());
  ASSERT_TRUE(testutil::waitUntil([] { return countOf(actions(), "AddPortMapping") == 2; }, 5000));
  stopBroadcast();
  const uint64_t epoch = openingBroadcast();
  JoinedThread fresh(streamNetworkPhase, std::vector<std::string>{}, epoch);
  old.join();
  fresh.join();
  // Two requests from each phase and no deletion: the old phase must find its ports claimed by the
  // new one and leave them, since a late delete would close the new broadcast's ports.
  EXPECT_EQ(countOf(actions(), "AddPortMapping"), 4u);
  EXPECT_EQ(countOf(actions(), "DeletePortMapping"), 0u);
  EXPECT_TRUE(streamPortsMapped()) << state().dump();
  expectKeys(statusCopy(), {{"opening", false}, {"linkV4", "http://45.67.89.10:8787/"}});
  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

// Stop and start at once: the stop's removal is slow, the new phase's
// mappings wait for it rather than being removed by it.
TEST_F(Standin, NewMappingsWaitForTheRemovalOfTheLastBroadcast) {
  liveBroadcast();
  ASSERT_TRUE(streamPortsMapped());
  config({{"delayMs", {{"DeletePortMapping", 1000}}}});
  stopBroadcast();
  liveBroadcast();
  // The removal deletes the pinholes after the ports: once it has, the
  // mappings that stand are the new broadcast's.
  ASSERT_TRUE(testutil::waitUntil([] { return countOf(actions(), "DeletePinhole") == 2; }, 10000));
  EXPECT_TRUE(streamPortsMapped()) << state().dump();
  config({{"delayMs", json::object()}});
  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

TEST_F(Standin, AddressWatchRenewsOldPinholesAndFollowsANewAddress) {
  uint64_t clock = 1000000;
  // The lambda reads the local variable by reference, so raising clock moves the time that the
  // phase and the watch see. It counts milliseconds, as the hour below shows.
  setNetworkPhaseClockForTests([&] { return clock; });
  liveBroadcast();
  ASSERT_EQ(storedHosts(), (std::vector<std::string>{"45.67.89.10", kIp6}));
  ASSERT_EQ(state()["pinholes"].size(), 2u);
  const uint64_t hour = 3600 * 1000;

  // Unchanged and 11 hours old: nothing.
  clock += 11 * hour;
  ASSERT_EQ(httpPostJson(std::string(kStandin) + "/control/reset", "{}", 3000).status, 200);
  page.takeEvents();
  watchPublicAddress();
  EXPECT_EQ(actions(), std::vector<std::string>{"GetExternalIPAddress"});
  EXPECT_EQ(logText().find("ipwatch"), std::string::npos) << logText();
  EXPECT_TRUE(events("broadcast-status").empty());

  // 13 hours old: made anew.
  clock += 2 * hour;
  // 11 and 2 hours make 13 since the pinholes were set, so the age limit lies between the two
  // checks.
  watchPublicAddress();
  // The first query is from the check at 11 hours. The second check adds its own query and then
  // deletes both old pinholes before it asks for new ones.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetExternalIPAddress", "GetExternalIPAddress", "DeletePinhole",
                                                 "DeletePinhole", "AddPinhole", "AddPinhole"}));
  EXPECT_NE(logText().find("ipwatch: IPv6-Pinholes erneuert"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("geaendert"), std::string::npos) << logText();
  EXPECT_EQ(state()["pinholes"].size(), 2u);

  // A new public address: everywhere at once.
  config({{"ext", "45.67.89.11"}});
  // The clock has not moved since the renewal, so it is the new address and not the age that makes
  // the pinholes be set again.
  watchPublicAddress();
  EXPECT_NE(logText().find("ipwatch: oeffentliche Adresse geaendert"), std::string::npos) << logText();
  EXPECT_NE(logText().find("ipwatch: IPv6-Pinholes neu gesetzt"), std::string::npos) << logText();
  EXPECT_EQ(storedHosts(), (std::vector<std::string>{"45.67.89.11", kIp6}));
  expectKeys(statusCopy(), {{"linkV4", "http://45.67.89.11:8787/"}, {"link", "http://45.67.89.11:8787/"},
                            {"linkV6", "http://[2001:db8:77::2]:8787/"}});
  const std::vector<json> pushed = events("broadcast-status");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back()["linkV4"], "http://45.67.89.11:8787/");
  // Counted since the reset: the two ports were mapped once more for the new address, while the
  // renewal at 13 hours left them alone.
  EXPECT_EQ(countOf(actions(), "AddPortMapping"), 2u);
  EXPECT_EQ(state()["pinholes"].size(), 2u);

  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

// The connectivity test during a broadcast maps with the broadcast's own
// descriptions; the broadcast's stop removes the mapping, and a mapping that
// arrives after the stop is removed at once.
TEST_F(Standin, LiveMappingOfTheConnectivityTestBelongsToTheBroadcast) {
  updateSettings([](AppSettings& s) { s["streamForceIPv6"] = true; });  // the phase maps nothing
  liveBroadcast();
  // Only the stream's own pairs of port and protocol are accepted: 80 is no stream port, and 8787
  // belongs to TCP, not UDP.
  EXPECT_FALSE(mapLiveStreamPort(80, "TCP"));
  EXPECT_FALSE(mapLiveStreamPort(8787, "UDP"));
  EXPECT_TRUE(mapLiveStreamPort(8787, "TCP"));
  EXPECT_EQ(state()["mappings"], (json{{"8787/TCP", "Varnix Stream"}}));
  stopBroadcast();
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
  // With no broadcast running the call is refused without a request, so the count stays at the one
  // mapping made above.
  EXPECT_FALSE(mapLiveStreamPort(8189, "UDP"));
  EXPECT_EQ(countOf(actions(), "AddPortMapping"), 1u);

  liveBroadcast();
  config({{"delayMs", {{"AddPortMapping", 1000}}}});
  bool mapped = false;
  // The thread writes mapped and the test reads it only after the join. As test is declared later
  // it is destroyed, and thereby joined, first, so the reference stays valid even when an ASSERT
  // returns early.
  JoinedThread test([&] { mapped = mapLiveStreamPort(8189, "UDP"); });
  ASSERT_TRUE(testutil::waitUntil([] { return countOf(actions(), "AddPortMapping") == 2; }, 5000));
  stopBroadcast();
  test.join();
  EXPECT_TRUE(mapped);
  EXPECT_TRUE(testutil::waitUntil(routerHoldsNothing, 10000)) << state().dump();
}

}  // namespace vxshell
