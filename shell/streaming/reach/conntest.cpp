#include "streaming/reach/conntest.h"

#include <string>

#include "streaming/broadcast.h"
#include "streaming/connect/stun.h"
#include "streaming/connect/upnp.h"
#include "streaming/reach/networkphase.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

// The test maps the stream's own ports (kViewerPort, kStreamMediaPort) under
// a description of its own.
constexpr const char* kTestDescription = "Varnix Verbindungstest";

json step(const char* key, const char* state, const char* label, const std::string& detail) {
  return json{{"key", key}, {"state", state}, {"label", label}, {"detail", detail}};
}

bool flag(const json& probe, const char* key) {
  auto it = probe.find(key);
  return it != probe.end() && it->is_boolean() && it->get<bool>();
}

// One of the stream's ports at the router. Outside a broadcast the test's own
// mapping, removed at once. While a broadcast is live the router holds the
// broadcast's mapping of that very port: the test must neither replace nor
// delete it, so the port is asked for with the broadcast's description and
// left to the broadcast, whose stop removes it.
bool tryPort(int port, const char* protocol) {
  if (broadcastActive()) return mapLiveStreamPort(port, protocol);
  UpnpGateway& gateway = upnpGateway();
  if (!gateway.addPortMapping(port, protocol, kTestDescription)) return false;
  gateway.deletePortMapping(port, protocol);
  return true;
}

}  // namespace

json runConnectivityTest() {
  const json probe = probeNatType();
  if (!flag(probe, "ok")) {
    return json{{"verdict", "error"},
                {"steps", json::array({step("ip", "error", "Öffentliche Adresse",
                                            "Keine Antwort vom STUN-Server – ausgehendes UDP scheint blockiert "
                                            "(Firewall/Netzwerk). Streaming ist so nicht möglich.")})}};
  }
  const std::string ip = probe.value("ip", std::string());
  UpnpGateway& gateway = upnpGateway();

  // The direct IPv6 path: a pinhole for the media port, removed at once.
  // During a broadcast the router may hand back the broadcast's own pinhole
  // of that port, so the pinhole is left to the broadcast instead.
  const std::string ipv6 = localIpv6();
  bool ipv6Works = false;
  if (!ipv6.empty()) {
    if (broadcastActive()) {
      ipv6Works = openLiveStreamPinhole(ipv6, kStreamMediaPort, "UDP");
    } else {
      const std::string id = gateway.addPinhole(ipv6, kStreamMediaPort, "UDP");
      if (!id.empty()) {
        gateway.deletePinhole(id);
        ipv6Works = true;
      }
    }
  }

  json ipStep;
  if (!flag(probe, "cgn") && !flag(probe, "priv")) {
    ipStep = step("ip", "ok", "Öffentliche IPv4", ip);
  } else if (ipv6Works) {
    ipStep = step("ip", "warn", "Öffentliche IPv4",
                  "Kein eigenes öffentliches IPv4 (DS-Lite / Carrier-NAT, " + ip +
                      "). Das ist aber ok – über IPv6 (siehe unten) bist du trotzdem direkt erreichbar.");
  } else {
    ipStep = step("ip", "error", "Öffentliche IPv4",
                  "Dein Anschluss hat keine eigene öffentliche IPv4 (DS-Lite / Carrier-NAT, " + ip +
                      ") und auch kein nutzbares IPv6. Direktes Streaming ist so nicht möglich – ein Relay-Server "
                      "wäre nötig, oder beim Provider echtes IPv4 anfragen (oft kostenlos).");
  }

  const json natStep =
      flag(probe, "symmetric")
          ? step("nat", "warn", "NAT-Typ",
                 "Symmetrisches NAT – manche Zuschauer erreichen dich evtl. nur über eine feste Portfreigabe oder "
                 "einen Relay.")
          : step("nat", "ok", "NAT-Typ", "Cone-NAT – direkte Verbindung möglich.");

  // Both ports are tried even when the first is refused.
  const bool tcpOk = tryPort(kViewerPort, "TCP");
  const bool udpOk = tryPort(kStreamMediaPort, "UDP");
  const std::string router = gateway.routerName();
  json upnpStep;
  if (tcpOk && udpOk) {
    upnpStep = step("upnp", "ok", "Router-Portfreigabe (UPnP)",
                    "Varnix kann die nötigen IPv4-Ports beim Streamstart automatisch öffnen.");
  } else {
    upnpStep = step("upnp", "warn", "Router-Portfreigabe (UPnP)",
                    "Der Router öffnet die IPv4-Ports nicht selbst. " +
                        (router.empty() ? std::string() : "Erkannter Router: " + router + ". ") +
                        "Die genaue Schritt-für-Schritt-Anleitung für deinen Router bekommst du beim Streamstart im "
                        "Stream-Tab." +
                        (ipv6Works ? " (Zur Not läuft es aber über den IPv6-Direktweg – siehe unten.)" : ""));
  }

  json ipv6Step;
  if (ipv6Works) {
    ipv6Step = step("ipv6", "ok", "IPv6-Direktweg",
                    "Globales IPv6 vorhanden und die Firewall lässt sich automatisch öffnen. Zuschauer mit IPv6 "
                    "(Mobilfunk, moderne Anschlüsse) erreichen dich direkt – auch ohne IPv4-Portfreigabe.");
  } else if (!ipv6.empty()) {
    ipv6Step = step("ipv6", "warn", "IPv6-Direktweg",
                    "Globales IPv6 ist da, aber die Firewall lässt sich nicht automatisch öffnen. " +
                        (router.empty() ? std::string() : "Router: " + router + ". ") +
                        "Erlaube im Router die selbstständigen (IPv6-)Freigaben für diesen PC.");
  } else {
    ipv6Step = step("ipv6", "warn", "IPv6-Direktweg",
                    "Kein globales IPv6 an diesem Anschluss – dieser Weg steht nicht zur Verfügung.");
  }

  json steps = json::array({ipStep, natStep, upnpStep, ipv6Step});
  std::string verdict = "ok";
  for (const json& s : steps) {
    if (s["state"] == "error") verdict = "error";
    else if (s["state"] == "warn" && verdict == "ok") verdict = "warn";
  }
  return json{{"verdict", verdict}, {"publicIp", ip}, {"steps", std::move(steps)}};
}

}  // namespace vxshell
