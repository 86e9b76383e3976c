// The router help: which guide a router's name gets, the ports in its text,
// and the form of every text (its lines, no placeholder left, valid UTF-8).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming/reach/routerhelp.h"

namespace vxshell {

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

// The first line of each guide tells the families apart.
const char* const kFritz = "Öffne fritz.box im Browser und melde dich an.";
const char* const kGeneric =
    "Öffne den Router-Adminbereich im Browser (meist 192.168.0.1 oder 192.168.1.1; das Passwort steht oft auf dem "
    "Router). Anbieter-Router lassen sich manchmal nur über die App/das Kundenportal des Anbieters einstellen.";

struct Family {
  const char* name;      // a router name of the family
  const char* start;     // how its guide begins
  std::size_t lineCount;
};

// One name per family, in table order, and the generic guide last.
const std::vector<Family> kFamilies = {
    {"FRITZ!Box 7590", kFritz, 8},
    {"Speedport Smart 4", "Öffne speedport.ip (oder 192.168.2.1)", 7},
    {"Vodafone Station", "Öffne 192.168.0.1, klicke oben rechts", 7},
    {"o2 HomeBox 6641", "Öffne o2.box (oder 192.168.1.1)", 6},
    {"Archer AX55", "Öffne tplinkwifi.net (oder 192.168.0.1)", 5},
    {"RT-AX88U (ASUSTeK)", "Öffne router.asus.com (oder 192.168.1.1)", 6},
    {"Nighthawk R7000", "Öffne routerlogin.net im Browser", 5},
    {"D-Link DIR-X1560", "Öffne dlinkrouter.local (oder 192.168.0.1)", 6},
    {"Linksys EA7500", "Öffne myrouter.local (oder 192.168.1.1)", 5},
    {"HUAWEI AX3", "Öffne 192.168.3.1 im Browser", 6},
    {"BT Smart Hub 2", "Öffne 192.168.1.254 im Browser", 7},
    {"Sky Broadband Hub", "Sky hat zwei Hub-Typen – der Weg unterscheidet sich:", 6},
    {"Virgin Media Hub 3", "Wichtig: Der Hub muss im „Router mode“ laufen", 7},
    {"Xfinity xFi Gateway", "Bei Xfinity xFi geht Portfreigabe NUR über die Xfinity-App", 7},
    {"BGW320-505", "AT&T-Gateways bieten kein UPnP", 6},
    {"Unbekannter Router 3000", kGeneric, 6},
};

std::string startOf(const RouterHelp& help, std::size_t bytes) { return help.steps.substr(0, bytes); }

TEST(RouterHelp, EachFamilyGetsItsGuideWithThePortsInEveryPlace) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const RouterHelp help = routerHelp(f.name, 8787, 8189);
    EXPECT_EQ(help.router, f.name);
    EXPECT_EQ(startOf(help, std::string(f.start).size()), f.start);
    EXPECT_EQ(lines(help.steps).size(), f.lineCount) << help.steps;
    EXPECT_EQ(help.steps.find('{'), std::string::npos) << help.steps;
    EXPECT_EQ(help.steps.find('}'), std::string::npos) << help.steps;
    EXPECT_NE(help.steps.find("8787"), std::string::npos);
    EXPECT_NE(help.steps.find("8189"), std::string::npos);
    EXPECT_EQ(help.steps.back() == '\n', false);
    // A strict dump throws on a byte sequence that is not UTF-8.
    EXPECT_NO_THROW((void)nlohmann::json(help.steps).dump());
  }
}

TEST(RouterHelp, NamesPickTheFirstMatchingFamily) {
  struct Case {
    const char* name;
    const char* start;
  };
  const Case cases[] = {
      {"1&1 HomeServer", kFritz},
      {"1 & 1 Router", kFritz},
      {"1und1 DSL", kFritz},
      {"AVM FRITZ!Box 6660 Cable", kFritz},
      {"TELEKOM router", "Öffne speedport.ip"},
      {"SPEEDPORT W 724V", "Öffne speedport.ip"},
      {"TP-LINK TL-WR841N", "Öffne tplinkwifi.net"},
      {"tplink deco", "Öffne tplinkwifi.net"},
      {"Orbi RBR750", "Öffne routerlogin.net"},
      {"NETGEAR R6700", "Öffne routerlogin.net"},
      {"Orbital Gateway", kGeneric},  // orbi inside a longer word
      {"o2 Box 6431", "Öffne o2.box"},
      {"Telefonica Router", "Öffne o2.box"},
      {"Cosmo2 Router", kGeneric},  // o2 inside a longer word
      {"Arris BGW210", "AT&T-Gateways"},  // arris alone names no family
      {"AT&T Gateway", "AT&T-Gateways"},
      {"Belkin F9K", "Öffne myrouter.local"},
      {"dlink covr", "Öffne dlinkrouter.local"},
      {"BTHomeHub5", "Öffne 192.168.1.254 im Browser"},
      {"BT Hub 6", "Öffne 192.168.1.254 im Browser"},
      {"Sky Q Hub via skyrouter", "Sky hat zwei Hub-Typen"},
      {"Super Hub 2ac", "Wichtig: Der Hub muss"},
      {"Comcast Business", "Bei Xfinity xFi"},
      // Two families in one name: the earlier one in the table wins.
      {"Vodafone FRITZ!Box 6591", kFritz},
      {"ASUS TP-Link Mesh", "Öffne tplinkwifi.net"},
      {"Huawei Speedport Pro", "Öffne speedport.ip"},
  };
  for (const Case& c : cases) {
    const RouterHelp help = routerHelp(c.name, 8787, 8189);
    EXPECT_EQ(startOf(help, std::string(c.start).size()), c.start) << c.name;
    EXPECT_EQ(help.router, c.name);
  }
}

TEST(RouterHelp, PortsStandWhereThePlaceholdersStood) {
  // FRITZ!Box: the TCP port in its fourth step, the UDP port in the fifth.
  std::vector<std::string> fritz = lines(routerHelp("FRITZ!Box 7590", 8787, 8189).steps);
  ASSERT_EQ(fritz.size(), 8u);
  EXPECT_EQ(fritz[4], "4. Bezeichnung „Varnix TCP“, Protokoll TCP, in allen Portfeldern 8787. Mit „OK“ speichern.");
  EXPECT_EQ(fritz[5], "5. Noch einmal „Neue Freigabe“: „Varnix UDP“, Protokoll UDP, Port 8189. Speichern.");

  // Both ports in one line, and the same port twice in one line.
  EXPECT_EQ(lines(routerHelp("D-Link", 1234, 56789).steps)[3],
            "3. TCP Port 1234 und UDP Port 56789 in ihre jeweiligen Felder eintragen (bei D-Link decken beide Ports "
            "EINE Regel ab).");
  EXPECT_EQ(lines(routerHelp("Sky Hub", 8787, 8189).steps)[5],
            "WEISSER WiFi-Max-Hub (SR213): geht nur in der „My Sky“-App › Broadband › Product Settings › Advanced "
            "settings › Gerät wählen › Ports 8787 (TCP) und 8189 (UDP) eintragen › Save.");
  EXPECT_EQ(lines(routerHelp("Vodafone Station", 8787, 8189).steps)[3],
            "3. Dienstname „Varnix TCP“, Gerät = dieser PC, LAN-IP = seine Heimnetz-IP, Protokoll TCP, Art „Port "
            "aktivieren“, WAN-Port 8787, LAN-Port 8787.");
}

TEST(RouterHelp, WithoutAKnownNameTheGenericGuide) {
  const RouterHelp none = routerHelp("", 8787, 8189);
  EXPECT_EQ(none.router, "deinem Router");
  std::vector<std::string> generic = lines(none.steps);
  ASSERT_EQ(generic.size(), 6u);
  EXPECT_EQ(generic[0], kGeneric);
  EXPECT_EQ(generic[3], "3. Neue Regel: diesen PC (Gerät oder seine IP) auswählen, Port 8787, Protokoll TCP, speichern.");
  EXPECT_EQ(generic[4], "4. Zweite Regel: Port 8189, Protokoll UDP, speichern.");
  EXPECT_EQ(generic[5],
            "Alternativ „UPnP“ / „selbstständige Portfreigaben“ im Router aktivieren – dann öffnet Varnix den Port selbst.");

  // A name that is not a family's keeps its own spelling, odd bytes included.
  const std::string odd = std::string("Böser Router \xff") + std::string(100, 'x');
  const RouterHelp unknown = routerHelp(odd, 8787, 8189);
  EXPECT_EQ(unknown.router, odd);
  EXPECT_EQ(unknown.steps, none.steps);
}

}  // namespace

}  // namespace vxshell
