#include "streaming/reach/networkphase.h"

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "desktop/tray/trayicon.h"
#include "host/events.h"
#include "streaming/broadcast.h"
#include "streaming/connect/group.h"
#include "streaming/connect/instanceid.h"
#include "streaming/connect/stun.h"
#include "streaming/connect/upnp.h"
#include "streaming/mediamtx.h"
#include "streaming/reach/routerhelp.h"
#include "streaming/reach/watchlink.h"
#include "streaming/relaycontrol.h"
#include "streaming/streaming.h"

namespace vxshell {

using json = nlohmann::json;

namespace {

constexpr const char* kTcpDescription = "Varnix Stream";
constexpr const char* kUdpDescription = "Varnix Stream Medien";
constexpr uint64_t kPinholeRenewMs = 12ull * 60 * 60 * 1000;
constexpr int kInstanceProbeMs = 1500;
constexpr std::size_t kInstanceAnswerMax = 16 * 1024;
// Longest wait of a new mapping for the removals of earlier broadcasts: a
// removal is a few SOAP calls, each bounded by the gateway client.
constexpr auto kRemovalWait = std::chrono::seconds(30);

// The reachability state of the broadcast.
//
// Which broadcast it belongs to: `owner` holds the epoch (broadcastEpoch) of
// the broadcast whose phase claimed it; the stop raises broadcastEpoch first
// and then takes the state (releaseStreamPorts), which clears `owner`. So a
// phase, the watch or the connectivity test that finds `owner` equal to its
// own epoch under the mutex knows that its broadcast's stop has not taken the
// state yet and will remove what it adds now. One that finds another owner
// (or none) outlived its broadcast and must not touch this state:
// - its pinholes have ids of their own, so it deletes them itself;
// - its port mappings are the same ports as a newer broadcast's (the router
//   keeps one entry per port): while a newer broadcast owns the state, the
//   mappings are handed to it (its stop removes them); with no owner it
//   deletes them itself.
// Every deletion of the two ports (the stop's removal thread, a stale phase)
// counts in `removals` from the moment it is decided, and every new mapping
// waits (bounded) until none is pending, so that a removal that is still
// running never deletes the mapping a newer broadcast has just made.
struct ReachState {
  std::vector<std::string> pinholeIds;  // made and not yet deleted, in order
  bool portsMapped = false;
  uint64_t pinholeTick = 0;  // last time both pinholes were made; 0 before
  std::optional<uint64_t> owner;
  int removals = 0;
};

std::mutex streamPortsMutex;
std::condition_variable removalsDone;
ReachState reach;  // under streamPortsMutex

ReplaceableClock now;

// The broadcast of this epoch is still the active one.
bool stillCurrent(uint64_t epoch) { return broadcastEpoch.load() == epoch && broadcastActive(); }

// Runs body on a thread of its own that the scope's end joins (also when
// the scope is left by an exception); on the calling thread when none starts.
class ScopedThread {
 public:
  explicit ScopedThread(const std::function<void()>& body) {
    try {
      thread_ = std::thread(body);
    } catch (...) {
      body();
    }
  }
  ~ScopedThread() { join(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

void startDetachedOrRun(std::function<void()> body) {
  try {
    std::thread(body).detach();
  } catch (...) {
    body();
  }
}

void removalEnded() {
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    --reach.removals;
  }
  removalsDone.notify_all();
}

// Waits until no removal of the stream ports is pending (or the bound).
void waitForRemovals() {
  std::unique_lock<std::mutex> lock(streamPortsMutex);
  removalsDone.wait_for(lock, kRemovalWait, [] { return reach.removals == 0; });
}

bool ownsState(uint64_t epoch) { return reach.owner && *reach.owner == epoch; }

// Port mappings made for a broadcast (see ReachState): kept for the owner of
// the state, whichever broadcast that is, else deleted at once.
void settleMappings(bool tcpMade, bool udpMade) {
  if (!tcpMade && !udpMade) return;
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (reach.owner) {
      reach.portsMapped = true;  // its own, or handed to the newer broadcast
      return;
    }
    ++reach.removals;
  }
  if (tcpMade) upnpGateway().deletePortMapping(kViewerPort, "TCP");
  if (udpMade) upnpGateway().deletePortMapping(kStreamMediaPort, "UDP");
  removalEnded();
}

// Pinholes made for the broadcast of `epoch`: into the state while it owns
// it, else deleted at once. True when both were made and kept.
bool settlePinholes(uint64_t epoch, const std::string& id1, const std::string& id2) {
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (ownsState(epoch)) {
      for (const std::string* id : {&id1, &id2})
        if (!id->empty()) reach.pinholeIds.push_back(*id);
      const bool both = !id1.empty() && !id2.empty();
      if (both) reach.pinholeTick = now();
      return both;
    }
  }
  for (const std::string* id : {&id1, &id2})
    if (!id->empty()) upnpGateway().deletePinhole(*id);
  return false;
}

void storeHosts(const std::vector<std::string>& hosts) {
  updateSettings([&](AppSettings& s) { s["streamLastHosts"] = hosts; });
}

void pushHosts(const std::vector<std::string>& hosts) {
  writeMediamtxConfig(hosts);
  pushIceConfig(hosts);
  storeHosts(hosts);
}

// Body of the pinhole thread of the phase: the local global IPv6 address
// (also when the pinholes fail) and whether both pinholes were made.
void openIpv6Pinholes(std::string& address, bool& success, uint64_t epoch) {
  address = localIpv6();
  if (address.empty()) return;
  const std::string id1 = upnpGateway().addPinhole(address, kViewerPort, "TCP");
  const std::string id2 = upnpGateway().addPinhole(address, kStreamMediaPort, "UDP");
  success = settlePinholes(epoch, id1, id2);
}

// Body of the thread that maps the media port beside the phase.
void mapStreamPortThread(bool& success) {
  success = upnpGateway().addPortMapping(kStreamMediaPort, "UDP", kUdpDescription);
}

// Body of the stop's removal thread; the caller counted it in `removals`.
void unmapStreamPortsThread(std::vector<std::string> ids, bool mapped) {
  if (mapped) {
    upnpGateway().deletePortMapping(kViewerPort, "TCP");
    upnpGateway().deletePortMapping(kStreamMediaPort, "UDP");
  }
  for (const std::string& id : ids) upnpGateway().deletePinhole(id);
  removalEnded();
}

std::string stringKey(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void runPhase(const std::vector<std::string>& previousHosts, uint64_t epoch) {
  const uint64_t t0 = tickMs();
  const bool forceV6 = settingValue(loadSettings(), "streamForceIPv6", false);
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (broadcastEpoch.load() == epoch) reach.owner = epoch;
  }

  std::string ip6;
  bool ip6Ok = false;
  ScopedThread pinholes([&] { openIpv6Pinholes(ip6, ip6Ok, epoch); });

  const std::string ext = upnpGateway().getExternalIp();
  OtherInstance other;
  if (!forceV6 && !ext.empty())
    other = otherInstanceOf(httpGet("http://" + ext + ":" + std::to_string(kViewerPort) + "/instanz", "",
                                    kInstanceProbeMs, kInstanceAnswerMax),
                            groupMemberId());

  bool tcpOk = false, udpOk = false;
  if (!other.found && !forceV6 && stillCurrent(epoch)) {
    waitForRemovals();
    ScopedThread udp([&] { mapStreamPortThread(udpOk); });
    tcpOk = upnpGateway().addPortMapping(kViewerPort, "TCP", kTcpDescription);
    udp.join();
    settleMappings(tcpOk, udpOk);
  }
  pinholes.join();

  if (!stillCurrent(epoch)) {
    // A request to copy the link of the stopped broadcast ends with it; a
    // newer broadcast's own request stays.
    if (!broadcastActive()) setPendingCopyLink("");
    return;
  }

  const std::vector<std::string> hosts = publicStreamHosts(ext, ip6, forceV6);
  if (hosts != previousHosts) pushHosts(hosts);

  appendStreamLog("router-phase: " + std::to_string(tickMs() - t0) + " ms (v4=" + (tcpOk && udpOk ? "ok" : "nein") +
                  " v6=" + (ip6Ok ? "ok" : "nein") + (other.found ? ", IPv4 belegt von anderer Instanz" : "") + ")");

  // With "streamForceIPv6" the broadcast has no IPv4 side: the external
  // address is neither a link nor a reason to forward ports by hand.
  json keys = publicLinkKeys(PhaseOutcome{forceV6 ? std::string() : ext, tcpOk, udpOk, ip6, ip6Ok});
  const bool needsForward = keys["needsForward"].get<bool>();
  if (needsForward) {
    const RouterHelp help = routerHelp(upnpGateway().routerName(), kViewerPort, kStreamMediaPort);
    keys["forwardHint"] = json{{"router", help.router}, {"steps", help.steps}};
  } else {
    keys["forwardHint"] = nullptr;
  }
  keys["opening"] = false;
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    // The stop raises the epoch before it replaces the status: checked under
    // the status lock, a newer broadcast's status is never written here.
    if (broadcastEpoch.load() != epoch) return;
    for (auto& [key, value] : keys.items()) broadcastStatus[key] = value;
  }
  // One hint per broadcast; a click on it opens the forwarding help.
  if (needsForward && trayIconVisible() && !forwardBalloonShown.exchange(true))
    showTrayBalloon("Stream nur im lokalen Netz erreichbar",
                    "Dein Router öffnet die Ports nicht automatisch. Klick hier für die Anleitung.",
                    BalloonIcon::Warning);
  pushBroadcastStatus();

  if (keys["internet"].get<bool>()) registerWatchLink();
  deliverCopyLink();

  if (!other.group.empty() && currentGroupCode().empty()) {
    appendStreamLog("gruppe: Auto-Join in Raum " + other.group + " (andere eigene Instanz im Netz)");
    const json reply = startGroup(other.group);
    auto active = reply.is_object() ? reply.find("active") : reply.end();
    if (reply.is_object() && active != reply.end() && active->is_boolean() && active->get<bool>())
      sendToUi("group-autojoin", json::object());
    else
      appendStreamLog("gruppe: Auto-Join fehlgeschlagen: " + reply.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

void runWatch() {
  const uint64_t epoch = broadcastEpoch.load();
  if (!stillCurrent(epoch)) return;
  const std::string ext = upnpGateway().getExternalIp();
  const std::string ip6 = localIpv6();
  const AppSettings settings = loadSettings();
  const bool forceV6 = settingValue(settings, "streamForceIPv6", false);
  const std::vector<std::string> hosts = publicStreamHosts(ext, ip6, forceV6);
  if (hosts.empty()) return;
  const bool changed = hosts != storedStreamHosts(settings);
  bool renew;
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    renew = !ip6.empty() && reach.pinholeTick != 0 && now() - reach.pinholeTick > kPinholeRenewMs;
  }

  if (changed) {
    appendStreamLog("ipwatch: oeffentliche Adresse geaendert");
    pushHosts(hosts);
    // With "streamForceIPv6" the broadcast has no IPv4 side (as in the phase).
    const std::string v4 = forceV6 ? std::string() : ext;
    if (!v4.empty() && stillCurrent(epoch)) {
      waitForRemovals();
      const bool tcp = upnpGateway().addPortMapping(kViewerPort, "TCP", kTcpDescription);
      const bool udp = upnpGateway().addPortMapping(kStreamMediaPort, "UDP", kUdpDescription);
      // The stop removes what was made.
      settleMappings(tcp, udp);
    }
    const std::string watchLink = currentWatchLink();
    bool internet = false;
    {
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      if (broadcastEpoch.load() != epoch) return;
      const std::string linkV4 = !v4.empty() ? ipv4StreamLink(v4) : stringKey(broadcastStatus, "linkV4");
      const std::string linkV6 = !ip6.empty() ? ipv6StreamLink(ip6) : stringKey(broadcastStatus, "linkV6");
      broadcastStatus["linkV4"] = linkV4;
      broadcastStatus["linkV6"] = linkV6;
      broadcastStatus["link"] = !watchLink.empty() ? watchLink : !linkV4.empty() ? linkV4 : linkV6;
      auto it = broadcastStatus.find("internet");
      internet = it != broadcastStatus.end() && it->is_boolean() && it->get<bool>();
    }
    std::string code;
    {
      std::lock_guard<std::mutex> lock(watchLinkMutex);
      code = watchLinkCode;
    }
    if (!code.empty())
      callGroupRelay("update", json{{"code", code}}, selfMemberJson());
    else if (internet)
      registerWatchLink();
    pushBroadcastStatus();
    if (!currentGroupCode().empty()) {
      pushGroupStatus();
      groupHeartbeat();
    }
  }

  if (!ip6.empty() && (changed || renew)) {
    std::vector<std::string> old;
    {
      std::lock_guard<std::mutex> lock(streamPortsMutex);
      if (!ownsState(epoch)) return;
      old.swap(reach.pinholeIds);
    }
    for (const std::string& id : old) upnpGateway().deletePinhole(id);
    const std::string id1 = upnpGateway().addPinhole(ip6, kViewerPort, "TCP");
    const std::string id2 = upnpGateway().addPinhole(ip6, kStreamMediaPort, "UDP");
    settlePinholes(epoch, id1, id2);
    appendStreamLog(std::string("ipwatch: IPv6-Pinholes ") + (changed ? "neu gesetzt" : "erneuert"));
  }
}

}  // namespace

void streamNetworkPhase(std::vector<std::string> previousHosts, std::uint64_t epoch) {
  try {
    runPhase(previousHosts, epoch);
  } catch (...) {
    // Nothing crosses the thread's edge; the broadcast stays on the LAN.
    appendStreamLog("router-phase: abgebrochen");
  }
}

void watchPublicAddress() {
  try {
    runWatch();
  } catch (...) {
    appendStreamLog("ipwatch: abgebrochen");
  }
}

void releaseStreamPorts() {
  std::vector<std::string> ids;
  bool mapped;
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    reach.owner.reset();
    reach.pinholeTick = 0;
    if (!reach.portsMapped && reach.pinholeIds.empty()) return;
    ids.swap(reach.pinholeIds);
    mapped = std::exchange(reach.portsMapped, false);
    ++reach.removals;
  }
  startDetachedOrRun([ids = std::move(ids), mapped] { unmapStreamPortsThread(ids, mapped); });
}

bool mapLiveStreamPort(int port, const std::string& protocol) {
  const bool tcp = port == kViewerPort && protocol == "TCP";
  const bool udp = port == kStreamMediaPort && protocol == "UDP";
  if (!tcp && !udp) return false;
  const uint64_t epoch = broadcastEpoch.load();
  {
    // A live broadcast whose phase has not claimed the state yet (it does so
    // first thing) gets it here.
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (!stillCurrent(epoch)) return false;
    if (!reach.owner) reach.owner = epoch;
  }
  waitForRemovals();
  const bool ok = upnpGateway().addPortMapping(port, protocol, tcp ? kTcpDescription : kUdpDescription);
  settleMappings(tcp && ok, udp && ok);
  return ok;
}

bool openLiveStreamPinhole(const std::string& ipv6, int port, const std::string& protocol) {
  const uint64_t epoch = broadcastEpoch.load();
  {
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (!stillCurrent(epoch)) return false;
    if (!reach.owner) reach.owner = epoch;
  }
  const std::string id = upnpGateway().addPinhole(ipv6, port, protocol);
  if (id.empty()) return false;
  {
    // A router may answer with the id of the broadcast's own pinhole of the
    // same address and port: it is kept once.
    std::lock_guard<std::mutex> lock(streamPortsMutex);
    if (ownsState(epoch)) {
      if (std::find(reach.pinholeIds.begin(), reach.pinholeIds.end(), id) == reach.pinholeIds.end())
        reach.pinholeIds.push_back(id);
      return true;
    }
  }
  upnpGateway().deletePinhole(id);
  return true;
}

void setNetworkPhaseClockForTests(std::function<std::uint64_t()> clock) {
  now.replace(std::move(clock));
}

}  // namespace vxshell
