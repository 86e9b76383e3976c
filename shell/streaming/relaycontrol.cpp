/*
 * Talks to the relay over loopback HTTP and turns what it reports into viewer lists, counts, page
 * events and the codec file. A poll starts in pollBroadcast, reads on a detached worker through
 * readViewerPoll, and is applied by applyViewerPoll in a task posted to the UI queue, so waiting
 * for the relay does not hold up that queue. Blocked addresses, the tally, the broadcast status
 * and the codec demand each have their own mutex, and no function here holds two of them at once.
 */
#include "streaming/relaycontrol.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/http/httpclient.h"
#include "base/shellstate.h"
#include "base/streamlog.h"
#include "host/events.h"
#include "host/uiqueue.h"
#include "streaming/encoder/encoder.h"
#include "streaming/encoder/encoderlive.h"
#include "streaming/streaming.h"
#include "streaming/turnserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

using json = nlohmann::json;

CodecDemand codecDemand;

namespace {

std::string relayUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kRelayControlPort) + path; }

std::mutex blockedIpsMutex;
std::set<std::string> blockedViewerIps;  // under blockedIpsMutex; never emptied

std::mutex tallyMutex;
int peakViewers = 0;                  // under tallyMutex
std::set<std::string> seenViewerIds;  // under tallyMutex

// Taken by pollBroadcast and held until the posted UI task has run, so it covers applying a
// reading as well as fetching it.
std::atomic<bool> pollBusy{false};

// The text of a string member, read in place ("" when it is missing or no
// string); valid as long as the object is.
std::string_view stringField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// A missing member or one of another type, such as 1 or "true", counts as false.
bool boolField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

int64_t epochMsNow() {
  using namespace std::chrono;
  // Cut to whole seconds before scaling, so the result always ends in 000: 1700000000.9 s gives
  // 1700000000000.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

}  // namespace

std::string CodecDemand::step(bool needH264, bool needAv1, bool h264Forced, uint64_t now) {
  // Remembered before this step changes AV1: H.264 may go only if AV1 was already held after the
  // previous step, not when it is first demanded in this one.
  const bool av1Before = av1Held;
  if (needH264 || h264Forced) {
    h264Held = true;
    h264DropTick = 0;
  } else if (h264Held) {
    // The first step without demand stores its tick, later ones measure from it. Missing since
    // 5000, H.264 is still held at 15000 (10000 is not above the limit) and can go at 15001.
    // Without AV1 it stays held, but the old tick remains, so it can go one step after AV1 begins.
    if (h264DropTick == 0) h264DropTick = now;
    if (now - h264DropTick > kCodecHoldMs && av1Before) h264Held = false;
  }
  if (needAv1) {
    av1Held = true;
    av1DropTick = 0;
  } else if (av1Held) {
    if (av1DropTick == 0) av1DropTick = now;
    if (now - av1DropTick > kCodecHoldMs) av1Held = false;
  }
  // Both holds can run out in the same step, because av1Before was still true when H.264 was
  // checked. H.264 then comes back, so the codec text never describes an empty set.
  if (!h264Held && !av1Held) h264Held = true;
  return codecFileText(h264Held, av1Held);
}

// Takes the answer by value so that the kept sessions can be moved out of it instead of copied.
json realViewers(json listAnswer) {
  json kept = json::array();
  if (!listAnswer.is_object()) return kept;
  auto items = listAnswer.find("items");
  if (items == listAnswer.end() || !items->is_array()) return kept;
  kept.get_ref<json::array_t&>().reserve(items->size());
  for (json& item : *items) {
    if (!item.is_object()) continue;
    if (stringField(item, "path") != kRelayPathName || stringField(item, "state") != "read") continue;
    const std::string address = candidateAddress(stringField(item, "remoteCandidate"));
    // An empty address is not loopback, so a session without one stays in the list; viewerEntry
    // gives it a placeholder.
    if (address == "127.0.0.1" || address == "::1") continue;
    // Matches the user agent that previewWhep sends, which keeps the page's own preview out of the
    // viewer count.
    if (stringField(item, "userAgent").find("VarnixPreview") != std::string_view::npos) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

json listViewers() {
  const HttpResult r = httpGet(relayUrl("/v3/webrtcsessions/list"), "", 15000);
  if (r.status != 200) return json::array();
  // Parsing without exceptions turns a malformed body into a discarded value, which is no object
  // and so yields an empty list.
  return realViewers(json::parse(r.body, nullptr, false));
}

std::string queryViewerName(std::string_view query) {
  const std::size_t at = query.find("name=");
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + 5;
  // For "a=1&name=Ann&b=2", from is 9 and the next "&" is at 12, so three characters are taken.
  // With no "&" the count becomes huge and substr stops at the end of the query.
  return std::string(query.substr(from, query.find('&', from) - from));
}

json viewerEntry(const json& session, int64_t nowEpochMs) {
  std::string ip = candidateAddress(stringField(session, "remoteCandidate"));
  // kickViewer looks for "verbindet" to recognise this placeholder, so the two texts must change
  // together.
  if (ip.empty()) ip = "(verbindet\xe2\x80\xa6)";
  int64_t bytes = 0;
  if (auto it = session.find("bytesSent"); it != session.end() && it->is_number_integer()) bytes = it->get<int64_t>();
  return json{{"id", std::string(stringField(session, "id"))},
              {"ip", ip},
              {"ua", describeUserAgent(stringField(session, "userAgent"))},
              {"since", nowEpochMs},
              {"bytes", bytes},
              {"name", queryViewerName(stringField(session, "query"))}};
}

void blockViewerIp(const std::string& address) {
  std::lock_guard<std::mutex> lock(blockedIpsMutex);
  blockedViewerIps.insert(address);
}

bool viewerIpBlocked(const std::string& address) {
  std::lock_guard<std::mutex> lock(blockedIpsMutex);
  return blockedViewerIps.count(address) != 0;
}

ViewerTally viewerTally() {
  std::lock_guard<std::mutex> lock(tallyMutex);
  return ViewerTally{peakViewers, static_cast<int>(seenViewerIds.size())};
}

void resetViewerTally() {
  std::lock_guard<std::mutex> lock(tallyMutex);
  peakViewers = 0;
  seenViewerIds.clear();
}

json listViewersReply() {
  json out = json::array();
  // Read once, so all entries of one reply carry the same time.
  const int64_t now = epochMsNow();
  for (const json& session : listViewers()) out.push_back(viewerEntry(session, now));
  return out;
}

json kickViewer(const std::string& sessionId, const std::string& address, bool ban) {
  // The page may hand back viewerEntry's placeholder instead of an address; that must not enter
  // the block set. Blocking comes before the kick, so the address is already listed when the
  // session ends.
  if (ban && !address.empty() && address.find("verbindet") == std::string::npos) blockViewerIp(address);
  // The id goes into the path percent-encoded: no blank, line break or path
  // text of the page's reaches the request line.
  const LocalHttpResponse r =
      localHttpRequest(kRelayControlPort, "POST", "/v3/webrtcsessions/kick/" + urlEncode(sessionId), "", "", "");
  return json{{"ok", r.status >= 200 && r.status <= 299}};
}

json previewWhep(const std::string& offer) {
  const LocalHttpResponse r = localHttpRequest(kRelayWhepPort, "POST", std::string("/") + kRelayPathName + "/whep",
                                               "application/sdp", "VarnixPreview", offer);
  json reply = {{"ok", r.status >= 200 && r.status <= 299}, {"answer", r.body}, {"session", nullptr}};
  if (auto it = r.headers.find("Location"); it != r.headers.end()) reply["session"] = viewerLocation(it->second);
  return reply;
}

bool previewWhepStop(const std::string& sessionPath) {
  const std::size_t at = sessionPath.find("/whep");
  // Skips the five characters of "/whep": "/live/whep/abc" leaves "/abc". A path without that text
  // is checked whole.
  const std::string rest = at == std::string::npos ? sessionPath : sessionPath.substr(at + 5);
  // Only a session id below the endpoint reaches the relay.
  if (whepSessionRestValid(rest)) localHttpRequest(kRelayWhepPort, "DELETE", "/live/whep" + rest, "", "", "");
  return true;
}

ViewerPollReading readViewerPoll() {
  ViewerPollReading reading;
  reading.viewers = listViewers();
  reading.h264Only = streamCodecSetting(loadSettings()) == "h264";
  const HttpResult r = httpGet(relayUrl(std::string("/v3/paths/get/") + kRelayPathName), "", 1500);
  // The status is not checked: a body that is no JSON object leaves both needs false, and step's
  // hold time then bridges a short outage.
  const json state = json::parse(r.body, nullptr, false);
  if (state.is_object()) {
    reading.needH264 = boolField(state, "needH264");
    reading.needAv1 = !reading.h264Only && boolField(state, "needAV1");
  }
  return reading;
}

void applyViewerPoll(const ViewerPollReading& reading, uint64_t now) {
  // The broadcast may have ended while the reading was fetched or queued; a late reading must not
  // touch the status or tally.
  if (!broadcastActive()) return;
  const int count = static_cast<int>(reading.viewers.size());
  {
    std::lock_guard<std::mutex> lock(tallyMutex);
    peakViewers = std::max(peakViewers, count);
    for (const json& viewer : reading.viewers) {
      auto id = viewer.find("id");
      if (id == viewer.end()) continue;
      // Read in place: an id already seen, the common case, costs no copy.
      if (id->is_string()) seenViewerIds.insert(id->get_ref<const std::string&>());
      else seenViewerIds.insert(id->dump());
    }
  }
  int64_t old = 0;
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    if (auto it = broadcastStatus.find("viewers"); it != broadcastStatus.end() && it->is_number_integer())
      old = it->get<int64_t>();
    if (count != old) broadcastStatus["viewers"] = count;
  }
  if (count != old) {
    appendStreamLog("viewer: " + std::to_string(old) + " -> " + std::to_string(count));
    pushBroadcastStatus();
    // Sent once per rise with the new total, not the difference: going from 2 to 5 sends a single
    // event carrying 5.
    if (count > old) sendToUi("viewer-joined", count);
  }

  std::string demand;
  bool h264 = true, av1 = false, changed = false;
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    demand = codecDemand.step(reading.needH264, reading.needAv1, reading.h264Only, now);
    // Compared with the last text so that the codec file and the quality are touched only on a
    // change. The held flags are copied out under the lock, and the file is written after it is
    // released.
    if (demand != codecDemand.lastDemand) {
      codecDemand.lastDemand = demand;
      changed = true;
      h264 = codecDemand.h264Held;
      av1 = codecDemand.av1Held;
    }
  }
  if (!changed) return;
  writeCodecFile(h264, av1);
  appendStreamLog("codec-bedarf -> " + demand);
  setBroadcastQuality(buildStreamParams(broadcastEncoder()));
  pushBroadcastStatus();
}

bool viewerPollRunning() { return pollBusy.load(); }

void pollBroadcast() {
  if (!broadcastActive()) return;
  // A poll still waiting for a hung relay is not started twice; the flag is
  // cleared when its reading has been applied (or the reading failed).
  if (pollBusy.exchange(true)) return;
  try {
    std::thread([] {
      ViewerPollReading reading;
      try {
        // An exception leaving a detached thread would terminate the process, so it is caught here
        // and replaced by an empty reading.
        reading = readViewerPoll();
      } catch (...) {
        reading = ViewerPollReading{};  // counts as a relay that did not answer
      }
      try {
        postUiTask([reading = std::move(reading)] {
          try {
            applyViewerPoll(reading, tickMs());
          } catch (...) {
          }
          // Outside the inner try, so a throwing applyViewerPoll still frees the flag for the next
          // poll.
          pollBusy = false;
        });
      } catch (...) {
        pollBusy = false;
      }
    }).detach();
  } catch (...) {
    // No worker exists to clear the flag when the thread cannot start; left set, it would block
    // every later poll.
    pollBusy = false;
    appendStreamLog("ui: Thread konnte nicht starten: pollBroadcast");
  }
}

std::vector<std::string> storedStreamHosts(const AppSettings& settings) {
  std::vector<std::string> hosts;
  const auto it = settings.find("streamLastHosts");
  if (it == settings.end()) return hosts;
  if (it->is_string()) hosts.push_back(it->get<std::string>());
  // Iterating an object visits its values, so both shapes share the loop; entries that are no
  // strings are skipped.
  if (it->is_array() || it->is_object())
    for (const auto& h : *it)
      if (h.is_string()) hosts.push_back(h.get<std::string>());
  return hosts;
}

nlohmann::json iceConfigBody(const std::vector<std::string>& hosts, const AppSettings& settings, bool& turnLeftOut) {
  // Cleared first, so a value left from the caller's earlier use cannot survive.
  turnLeftOut = false;
  nlohmann::json servers = nlohmann::json::array();
  if (const auto turn = configuredTurnServer(settings)) {
    if (turnUrlUsable(turn->url))
      servers.push_back({{"url", turn->url}, {"user", turn->user}, {"pass", turn->pass}});
    else
      turnLeftOut = true;
  }
  return {{"additionalHosts", hosts}, {"iceServers", std::move(servers)}};
}

void pushIceConfig(const std::vector<std::string>& hosts) {
  bool turnLeftOut = false;
  const nlohmann::json body = iceConfigBody(hosts, loadSettings(), turnLeftOut);
  if (turnLeftOut) appendStreamLog("mtx: TURN-Server-Adresse unbrauchbar -> ohne TURN");
  // With the default handler dump throws on invalid UTF-8, which a host or TURN field could
  // contain; replace substitutes such bytes and the rest is still sent.
  httpPostJson(relayUrl("/v3/config/ice"), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 2000);
}

void pushCodec() {
  const std::string mode = effectiveCodec();
  const nlohmann::json body = {{"mode", mode}};
  // The result only reaches the log line; a failed push is not repeated here.
  const HttpResult r = httpPostJson(relayUrl("/v3/config/codec"), body.dump(), 2000);
  appendStreamLog("codec-push -> " + mode + " (http " + std::to_string(r.status) + ")");
}

}  // namespace vxshell
