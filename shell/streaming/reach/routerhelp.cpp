/*
 * Turns a router's name and two port numbers into a German guide for forwarding those ports by
 * hand. routerHelp lower-cases the name and searches it with the compiled patterns in table order;
 * the index of the first hit selects the text in kFamilies, so the patterns and the table must
 * stay parallel. A name that is empty or fits no family gets the generic guide. withPorts then
 * fills the port numbers into a copy of the chosen text. The compiled patterns are the only thing
 * built at run time that is kept between calls.
 */
#include "streaming/reach/routerhelp.h"

#include <array>
#include <regex>
#include <string_view>

namespace vxshell {

namespace {

// Both pointers refer to string literals, which live as long as the program, so the table can be
// constexpr. The table's size is written out: a new family needs the number raised, and a number
// larger than the rows would leave entries with null pointers, from which no std::regex may be
// built.
struct RouterFamily {
  // A backslash is doubled for the C++ literal, so the expression sees \b, a word boundary. It
  // keeps short names from matching inside longer words: "o2" is found in "o2 router" but not in
  // "pro2".
  const char* pattern;  // ECMAScript, searched in the lower-cased name
  const char* text;     // lines separated by "\n"; {T} and {U} are the ports
};

// Tried in this order; the first family whose pattern matches gives the guide.
// The admin host names are the ones the makers' routers answer to at home.
constexpr std::array<RouterFamily, 15> kFamilies{{
    {"avm|fritz|1 ?und ?1|1 ?& ?1|homeserver",
     "Öffne fritz.box im Browser und melde dich an.\n"
     "1. „Internet › Freigaben › Portfreigaben“ öffnen.\n"
     "2. „Gerät für Freigaben hinzufügen“ klicken und im Feld „Gerät“ diesen PC wählen. Fehlt er, wähle "
     "„IP-Adresse manuell eingeben“ und trage seine IP ein.\n"
     "3. „Neue Freigabe“ › „Portfreigabe“ wählen; bei „Anwendung“ den Punkt „Andere Anwendung“.\n"
     "4. Bezeichnung „Varnix TCP“, Protokoll TCP, in allen Portfeldern {T}. Mit „OK“ speichern.\n"
     "5. Noch einmal „Neue Freigabe“: „Varnix UDP“, Protokoll UDP, Port {U}. Speichern.\n"
     "6. Unten mit „Übernehmen“ bestätigen.\n"
     "Tipp: Hakst du beim PC-Eintrag „Selbstständige Portfreigaben für dieses Gerät erlauben“ an, öffnet Varnix den "
     "Port künftig selbst."},
    {"speedport|telekom",
     "Öffne speedport.ip (oder 192.168.2.1) und melde dich mit dem Gerätepasswort (Router-Rückseite) an. "
     "Speedport-Router können KEIN UPnP – die manuelle Freigabe ist hier der einzige Weg.\n"
     "1. Gib dem PC zuerst eine feste IP: „Netzwerk › Verbundene Geräte“ › diesen PC über „zeigen“ öffnen › Haken "
     "„Immer dieselbe IPv4-Adresse“ › Speichern.\n"
     "2. „Internet › Portfreischaltung“ öffnen.\n"
     "3. Einen Namen eintragen (z. B. „Varnix Stream“).\n"
     "4. In der Liste diesen PC (das Gerät) auswählen.\n"
     "5. Ohne Vorlage den Port {T} eintragen (öffentlich = intern) und speichern.\n"
     "6. Über „Weitere Port-Weiterleitung“ eine zweite Regel mit Port {U} anlegen. Speichern."},
    {"vodafone",
     "Öffne 192.168.0.1, klicke oben rechts auf das Menü-Symbol und melde dich an (Passwort auf dem Aufkleber).\n"
     "1. „Internet › Port-Mapping“ öffnen.\n"
     "2. Auf das „Hinzufügen“-Symbol klicken.\n"
     "3. Dienstname „Varnix TCP“, Gerät = dieser PC, LAN-IP = seine Heimnetz-IP, Protokoll TCP, Art „Port "
     "aktivieren“, WAN-Port {T}, LAN-Port {T}.\n"
     "4. „Speichern“ › „Anwenden“ › den Slider nach rechts zum Aktivieren.\n"
     "5. Zweite Regel genauso, aber Protokoll UDP und Port {U}.\n"
     "Hinweis: Fehlt der Menüpunkt „Port-Mapping“, hast du einen DS-Lite-Anschluss (keine öffentliche IPv4) – dann "
     "ist keine Freigabe möglich; nutze den IPv6-Weg (unten) oder beantrage bei Vodafone „Dual Stack“."},
    {"\\bo2\\b|telefonica|homebox|o2 ?box",
     "Öffne o2.box (oder 192.168.1.1) und melde dich an (Passwort auf der Geräterückseite).\n"
     "1. Gib dem PC eine feste IP (DHCP-Reservierung im Router).\n"
     "2. Menüpunkt „IPv4/IPv6-Portfreigabe“ öffnen (unterstützt TCP und UDP).\n"
     "3. Neue Regel: Dienst frei benennen, Rechner-IP = dieser PC, Port {T}, Protokoll TCP; speichern/aktivieren.\n"
     "4. Zweite Regel: Port {U}, Protokoll UDP.\n"
     "Hinweis: Bei einem DS-Lite-Anschluss ist keine IPv4-Freigabe möglich – dann den IPv6-Weg (unten) nutzen. "
     "(o2-Kabel liefert oft FRITZ!Box-Modelle – dann gilt die FRITZ!Box-Anleitung.)"},
    {"tp-?link|archer",
     "Öffne tplinkwifi.net (oder 192.168.0.1) im Browser und melde dich an.\n"
     "1. „Advanced“ (Erweitert) › „NAT Forwarding“ › „Virtual Servers“ öffnen (bei manchen Modellen heißt es "
     "„Port Forwarding“).\n"
     "2. „Add“ klicken: Service Name „Varnix-TCP“, External Port {T}, Internal Port {T}, Protokoll TCP; Internal IP "
     "= dieser PC (bequem über „View Connected Devices“ wählen). Speichern.\n"
     "3. Noch einmal „Add“: „Varnix-UDP“, Port {U}, Protokoll UDP, gleiche PC-IP. Speichern.\n"
     "Tipp: Gib dem PC vorher eine feste IP (Address Reservation), sonst wandert die Regel bei IP-Wechsel ins Leere. "
     "UPnP-Alternative: „Advanced › NAT Forwarding › UPnP“ einschalten – dann macht Varnix es selbst."},
    {"asus(tek)?",
     "Öffne router.asus.com (oder 192.168.1.1) im Browser und melde dich an.\n"
     "1. Links „WAN“ › Reiter „Virtual Server / Port Forwarding“.\n"
     "2. „Enable Port Forwarding“ auf ON stellen.\n"
     "3. „Add profile“: Service Name „Varnix-TCP“, Protocol TCP, External Port {T}, Internal Port {T}, Internal IP "
     "= deine PC-IP. Übernehmen.\n"
     "4. Zweites „Add profile“: Protocol UDP, Port {U}, gleiche PC-IP. Mit „Apply“ speichern.\n"
     "Tipp: Gib dem PC vorher per DHCP-Reservierung eine feste IP. UPnP-Alternative: „WAN › Internet Connection › "
     "Enable UPnP: Yes“."},
    {"netgear|nighthawk|\\borbi\\b",
     "Öffne routerlogin.net im Browser, Benutzer „admin“ und dein Passwort.\n"
     "1. „ADVANCED“ › „Advanced Setup“ › „Port Forwarding/Port Triggering“; Punkt „Port Forwarding“ ausgewählt "
     "lassen.\n"
     "2. „Add Custom Service“: Name „Varnix-TCP“, Type TCP, External Start+Ende je {T}, interner Port gleich; "
     "Server-IP = dieser PC (unten in der Geräteliste anklickbar). „Apply“.\n"
     "3. Noch einmal „Add Custom Service“: Type UDP, Port {U}. „Apply“.\n"
     "Tipp: Gib dem PC vorher eine reservierte IP (Address Reservation). UPnP-Alternative: „ADVANCED › Advanced "
     "Setup › UPnP › Turn UPnP On“."},
    {"d-?link",
     "Öffne dlinkrouter.local (oder 192.168.0.1) im Browser und melde dich an.\n"
     "1. Oben auf „Features“ › „Port Forwarding“ gehen.\n"
     "2. „Add Rule“: Name „Varnix“, Local IP = dieser PC (aus dem Dropdown wählbar).\n"
     "3. TCP Port {T} und UDP Port {U} in ihre jeweiligen Felder eintragen (bei D-Link decken beide Ports EINE "
     "Regel ab).\n"
     "4. „Schedule“ auf „Always Enable“, dann „Save“.\n"
     "Tipp: Gib dem PC vorher eine feste IP (DHCP-Reservierung)."},
    {"linksys|belkin",
     "Öffne myrouter.local (oder 192.168.1.1); lokal über „click here“ mit dem Router-Passwort anmelden.\n"
     "1. „Router Settings › Security › Apps and Gaming › Single Port Forwarding“ öffnen.\n"
     "2. „Add a new Single Port Forwarding“: „Varnix TCP“, External Port {T}, Internal Port {T}, Protocol TCP, "
     "Device IP# = dieser PC. „Enabled“ anhaken.\n"
     "3. Zweite Regel: „Varnix UDP“, Port {U}, Protocol UDP, gleiche PC-IP. „Enabled“. Dann „Save“ › „Apply“ › "
     "„Ok“.\n"
     "Wichtig: Linksys verlangt eine feste IP – gib dem PC vorher eine statische/reservierte IP."},
    {"huawei",
     "Öffne 192.168.3.1 im Browser und melde dich an (Passwort auf dem Typenschild).\n"
     "1. „More Functions › Security Settings › NAT Services“ öffnen.\n"
     "2. Bei „Port Forwarding“ auf das Plus/„Hinzufügen“-Symbol klicken.\n"
     "3. Service name „Varnix TCP“, Device name = dieser PC (aus der Geräteliste – der PC muss verbunden sein), "
     "Protocol TCP, interner + externer Port {T}. „Save“.\n"
     "4. Zweite Regel: „Varnix UDP“, Protocol UDP, Port {U}. „Save“.\n"
     "Hinweis: UPnP ist ab Werk AUS. Möchtest du, dass Varnix es selbst macht, aktiviere „More Functions › Network "
     "Settings › UPnP“."},
    {"bt\\s?smart\\s?hub|bthomehub|\\bbt\\s?hub\\b",
     "Öffne 192.168.1.254 im Browser (Admin-Passwort auf der Hub-Karte / Rückseite).\n"
     "1. „Advanced Settings“ › „Firewall“ öffnen, Passwort eingeben.\n"
     "2. „Create a new port forwarding rule“ klicken, Namen vergeben (z. B. „Varnix-TCP“).\n"
     "3. Unter „Select the device …“ diesen PC aus der Geräteliste wählen (BT bindet ans Gerät, keine IP tippen).\n"
     "4. External + Internal Port je {T}, Protocol TCP › „Set“ › „Save“.\n"
     "5. Zweite Regel identisch für Port {U}, Protocol UDP.\n"
     "Tipp: Zur Sicherheit die IP reservieren unter „Advanced settings › My Network“ › Gerät › „Always use this IP "
     "address = YES“."},
    {"sky\\s?hub|sky\\s?router|sky\\s?broadband",
     "Sky hat zwei Hub-Typen – der Weg unterscheidet sich:\n"
     "SCHWARZE Hubs (Sky Hub / Q Hub / Broadband Hub): Öffne 192.168.0.1 › Reiter „Advanced“, anmelden.\n"
     "1. „Advanced › LAN IP Setup › Address Reservation › Add“: diesen PC wählen, die angezeigte IP notieren, "
     "„Add“.\n"
     "2. „Security › Services › Add Service“: Name „Varnix-TCP“, Type „TCP/UDP“, Start+Finish Port {T} › „Apply“. "
     "Zweiten Service „Varnix-UDP“ mit Port {U}/UDP anlegen.\n"
     "3. „Security › Firewall Rules“ › unter „Inbound Services“ auf „Add“: Service wählen, „Action = ALLOW always“, "
     "bei „Destination LAN address“ die notierte PC-IP › „Apply“.\n"
     "WEISSER WiFi-Max-Hub (SR213): geht nur in der „My Sky“-App › Broadband › Product Settings › Advanced settings "
     "› Gerät wählen › Ports {T} (TCP) und {U} (UDP) eintragen › Save."},
    {"virgin\\s?media|super\\s?hub",
     "Wichtig: Der Hub muss im „Router mode“ laufen – im „Modem mode“ ist Portfreigabe abgeschaltet.\n"
     "Öffne 192.168.0.1 (Settings-Passwort auf der Unterseite des Hubs, nicht das WLAN-Passwort).\n"
     "1. „Advanced settings › DHCP“: diesen PC in der Liste finden und seine IP notieren (idealerweise fest "
     "zuordnen).\n"
     "2. „Advanced settings › Security › Port Forwarding“ öffnen.\n"
     "3. Regel 1: Local + External Start/End Port je {T}, Protocol TCP, Ziel = die notierte PC-IP.\n"
     "4. Regel 2: Ports je {U}, Protocol UDP.\n"
     "5. Speichern (der Hub verlangt evtl. einen Neustart)."},
    {"xfinity|xfi\\s?gateway|comcast",
     "Bei Xfinity xFi geht Portfreigabe NUR über die Xfinity-App (nicht im Web-Menü).\n"
     "1. Xfinity-App öffnen und anmelden.\n"
     "2. „WiFi › View WiFi equipment › Advanced Settings › Port Forwarding“.\n"
     "3. „Add Port Forward“ › „Continue“, dann diesen PC wählen. (Es erscheinen nur Geräte mit DHCP + IPv4 – "
     "schalte am PC ggf. die MAC-/WLAN-Zufallsadresse aus.)\n"
     "4. „Manual Setup“: Port {T}, Protokoll TCP › „Next“.\n"
     "5. Noch einmal „Add Port Forward › Manual Setup“: Port {U}, Protokoll UDP.\n"
     "Falls es trotz Regel nicht klappt: in der App unter „Advanced Security“ für diesen PC „Allow Access“ setzen."},
    {"\\bbgw\\d|at&t|arris.?bgw",
     "AT&T-Gateways bieten kein UPnP – die manuelle Freigabe ist hier Pflicht.\n"
     "Öffne 192.168.1.254, gib den „Device Access Code“ ein (seitlich/unten am Gerät, Groß-/Kleinschreibung "
     "beachten).\n"
     "1. „Firewall › NAT/Gaming“ öffnen (bei Warnung: Gateway neu starten und fortfahren).\n"
     "2. „Custom Services“: Service Name „Varnix-TCP“, Global Port Range {T} in beide Felder, Base Host Port {T}, "
     "Protocol TCP › „Add“.\n"
     "3. Zweiten Custom Service „Varnix-UDP“ mit Port {U}, Protocol UDP anlegen.\n"
     "4. „Return to NAT/Gaming“ › bei „Needed by Device“ diesen PC wählen › „Add“ › „Save“."},
}};

// Used for an empty name and for one that no pattern matches, such as "Heimrouter im Test". It
// carries the same {T} and {U} as the family texts, because it goes through withPorts as well.
constexpr const char* kGeneric =
    "Öffne den Router-Adminbereich im Browser (meist 192.168.0.1 oder 192.168.1.1; das Passwort steht oft auf dem "
    "Router). Anbieter-Router lassen sich manchmal nur über die App/das Kundenportal des Anbieters einstellen.\n"
    "1. Gib diesem PC eine feste IP (im Router unter „DHCP“ / „Adressreservierung“), damit die Freigabe stabil "
    "bleibt.\n"
    "2. Suche den Bereich „Portfreigabe“, „Port Forwarding“, „Virtual Server“ oder „NAT“.\n"
    "3. Neue Regel: diesen PC (Gerät oder seine IP) auswählen, Port {T}, Protokoll TCP, speichern.\n"
    "4. Zweite Regel: Port {U}, Protokoll UDP, speichern.\n"
    "Alternativ „UPnP“ / „selbstständige Portfreigaben“ im Router aktivieren – dann öffnet Varnix den Port selbst.";

// Compiled once; the patterns are fixed and have no nested repetition, so a
// search costs a small multiple of the name's length.
const std::array<std::regex, kFamilies.size()>& familyPatterns() {
  // The lambda runs on the first call only, and the language makes threads that arrive meanwhile
  // wait until it is done. Later calls return a reference to the same array, which stays valid
  // until the program ends. A malformed pattern would make std::regex throw out of that call, and
  // the next call would try again.
  static const std::array<std::regex, kFamilies.size()> patterns = [] {
    std::array<std::regex, kFamilies.size()> out;
    // Keeps each compiled pattern at the index of its family, which routerHelp relies on to pick
    // the text.
    for (std::size_t i = 0; i < kFamilies.size(); ++i)
      out[i] = std::regex(kFamilies[i].pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    return out;
  }();
  return patterns;
}

// Changes text in place and replaces each occurrence. The placeholder must not be empty: an empty
// one is found at every position, and with a non-empty value the text would grow as fast as the
// search advances, without end.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search goes on behind the inserted value, so a value that itself held the placeholder
  // would not be replaced again. With "{T}/{T}" and 8787 the first hit at 0 gives "8787/{T}", the
  // search resumes at 4, finds the second at 5 and ends with "8787/8787".
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// Works on a copy, as the guides are shared constants. The order of the two replacements does not
// matter, since a number in digits can never form the other placeholder. The ports are not checked
// for range here; they appear as given.
std::string withPorts(const char* text, int tcpPort, int udpPort) {
  std::string out = text;
  replaceAll(out, "{T}", std::to_string(tcpPort));
  replaceAll(out, "{U}", std::to_string(udpPort));
  return out;
}

}  // namespace

// The router field of the result keeps the name as it was passed, capitals included; the
// lower-cased copy serves the search only. "FRITZ!Box 7590" becomes "fritz!box 7590", meets
// "fritz" in the first pattern and returns that guide under the original name.
RouterHelp routerHelp(const std::string& routerName, int tcpPort, int udpPort) {
  std::string lower = routerName;
  // Only the ASCII letters are changed, whatever the locale. The bytes of an umlaut in UTF-8 lie
  // outside A to Z and pass through untouched, so a multi-byte character is not torn apart.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& patterns = familyPatterns();
  if (!lower.empty()) {
    // regex_search accepts a hit anywhere in the name, so a maker's name may stand between other
    // words. The order decides when two families fit: "Vodafone FRITZ!Box" matches the first and
    // the third pattern and gets the guide of the first. A new pattern that overlaps an older one
    // must be placed with that in mind.
    for (std::size_t i = 0; i < kFamilies.size(); ++i)
      if (std::regex_search(lower, patterns[i])) return RouterHelp{routerName, withPorts(kFamilies[i].text, tcpPort, udpPort)};
  }
  // An unknown router keeps its own name beside the generic steps; only an empty name is replaced
  // by the German words for "your router", so the field is never empty.
  return RouterHelp{routerName.empty() ? "deinem Router" : routerName, withPorts(kGeneric, tcpPort, udpPort)};
}

}  // namespace vxshell
