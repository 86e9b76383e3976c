/*
 * Decides who may open the stream and keeps what those decisions rest on. A signed offer is
 * checked against the broadcast's viewer key; admitViewer then consults the stored lists, the
 * requests of the running broadcast and the grants of recent ones. The host's choice arrives in
 * doormanDecide, which changes the request entry, stores lasting decisions and pushes the pending
 * list to the UI. Requests and recent grants share one mutex and live in memory; regulars and bans
 * live in the settings and outlast a broadcast. At a stop, granted entries become recent grants
 * and the key is dropped.
 */
#include "streaming/admission/doorman.h"

#include <chrono>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/crypto/crypto.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "host/events.h"
#include "host/uiqueue.h"
#include "streaming/streaming.h"

namespace vxshell {

using json = nlohmann::json;

namespace {

constexpr std::uint64_t kRecentGrantMs = 900000;  // a viewer of a broadcast that ended this long ago
constexpr std::uint64_t kDenyHoldMs = 60000;      // a denied viewer asks again after this
// Counted in bytes and cut before blanks are trimmed: 24 blanks followed by a name leave no name
// at all.
constexpr std::size_t kNameBytes = 24;
constexpr const char* kGuestName = "Gast";

// ---- clocks

std::mutex clockMutex;
std::function<std::uint64_t()> tickClock;       // under clockMutex; empty: tickMs
std::function<std::int64_t()> unixSecondsClock;  // under clockMutex; empty: the system clock

// The injected clock runs while clockMutex is held, so it must not call nowTick or
// setDoormanClockForTests itself: the mutex is not recursive.
std::uint64_t nowTick() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (tickClock) return tickClock();
  }
  return tickMs();
}

std::int64_t nowUnixSeconds() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (unixSecondsClock) return unixSecondsClock();
  }
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the viewer key and the signatures accepted with it

std::mutex viewerKeyMutex;
std::string viewerKeyText;  // under viewerKeyMutex
SignatureMemory acceptedSignatures;

// ---- the requests of the running broadcast

struct AdmissionEntry {
  std::string name;
  std::uint64_t tick = 0;       // when the entry was made
  std::uint64_t decidedAt = 0;  // when the host denied or banned; 0 otherwise
  // A ban is kept as "denied" here; "banned" comes from the settings alone.
  std::string state;            // "pending", "granted" or "denied"
};

std::mutex doormanMutex;
std::map<std::string, AdmissionEntry> doormanRequests;  // under doormanMutex
std::map<std::string, std::uint64_t> recentGrants;      // under doormanMutex: viewer id -> tick of the stop

// A missing list, or one that is no object, counts as empty.
bool listHolds(const AppSettings& settings, const char* list, const std::string& viewerId) {
  auto it = settings.find(list);
  return it != settings.end() && it->is_object() && it->contains(viewerId);
}

std::string trimBlanks(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Only posts: admitViewer calls this on any thread with doormanMutex held, and building the list
// right here would lock that mutex a second time.
void notifyMainWindow() {
  UiMessage m;
  m.id = WM_SHELL_DOORMAN;
  postWindowMessage(mainWindow.load(), std::move(m));
}

// Adds the viewer to one stored list and takes it off the other.
void storeDecision(const char* addTo, const char* removeFrom, const std::string& viewerId, const std::string& name) {
  // Stored in milliseconds: 1700000123 s becomes 1700000123000.
  const std::int64_t since = nowUnixSeconds() * 1000;
  updateSettings([&](AppSettings& s) {
    if (!s.is_object()) s = json::object();
    json& list = s[addTo];
    if (!list.is_object()) list = json::object();
    list[viewerId] = json{{"name", name}, {"since", since}};
    // Done in the same update as the insertion, so a banned regular does not stay on both lists.
    auto other = s.find(removeFrom);
    if (other != s.end() && other->is_object()) other->erase(viewerId);
  });
}

std::int64_t sinceOf(const json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("since");
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Converting a double outside the int64 range is undefined, hence the bound just below 2^63:
    // 3.5e3 gives 3500, 1e300 falls through to 0.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

// ---- the viewer key

std::string viewerKey() {
  // Asked before the key's lock is taken, so no lock used in there nests inside it.
  const bool active = broadcastActive();
  std::lock_guard<std::mutex> lock(viewerKeyMutex);
  // A key already made by makeViewerKey is kept and returned even while no broadcast is active.
  if (viewerKeyText.empty() && active) viewerKeyText = randomHex(16);
  return viewerKeyText;
}

std::string makeViewerKey() {
  std::lock_guard<std::mutex> lock(viewerKeyMutex);
  if (viewerKeyText.empty()) viewerKeyText = randomHex(16);
  return viewerKeyText;
}

void endViewerKey() {
  {
    std::lock_guard<std::mutex> lock(viewerKeyMutex);
    viewerKeyText.clear();
  }
  // Signatures made with the old key do not match under a new one, so nothing is lost by
  // forgetting them.
  acceptedSignatures.clear();
}

// ---- signed offers (the checks themselves: doorman_signature.cpp)

bool verifyViewerSignature(std::string_view body, const std::string& signature, const std::string& timestamp) {
  const std::string key = viewerKey();
  // Without a key everything is refused: an HMAC over an empty key could be computed by anyone.
  if (key.empty() || signature.empty() || timestamp.empty()) return false;
  const std::optional<std::int64_t> seconds = signatureSeconds(timestamp);
  if (!seconds || !signatureFresh(*seconds, nowUnixSeconds())) return false;
  if (!signatureMatches(key, body, signature, timestamp)) return false;
  // Comes last because it records the signature: an offer that fails an earlier check takes no
  // place in the table.
  return acceptedSignatures.firstUse(signature, nowTick());
}

// ---- admission

std::string admitViewer(const std::string& viewerId, const std::string& name) {
  if (viewerId.empty()) return "denied";
  const AppSettings settings = loadSettings();
  // Looked up before the regulars, so a viewer found on both lists is banned.
  if (listHolds(settings, "streamBanned", viewerId)) return "banned";
  if (listHolds(settings, "streamRegulars", viewerId)) return "granted";

  std::lock_guard<std::mutex> lock(doormanMutex);
  const std::uint64_t now = nowTick();
  auto entry = doormanRequests.find(viewerId);
  if (entry != doormanRequests.end() && entry->second.state == "granted") return "granted";
  auto grant = recentGrants.find(viewerId);
  // The first comparison keeps the unsigned difference from wrapping. With a stop at tick 5000000,
  // an ask at 5899999 is still granted and one at 5900000 is not.
  if (grant != recentGrants.end() && now >= grant->second && now - grant->second < kRecentGrantMs) {
    const std::string kept = name.substr(0, kNameBytes);
    // The new entry makes the viewer count as granted in this broadcast too, so its stop renews
    // the recent grant.
    doormanRequests[viewerId] = AdmissionEntry{kept.empty() ? kGuestName : kept, now, 0, "granted"};
    return "granted";
  }
  if (entry != doormanRequests.end() && entry->second.state == "denied") {
    // The hold ends at exactly 60000 ms; the old entry is then dropped, so that the new request
    // gets its own time.
    if (now - entry->second.decidedAt < kDenyHoldMs) return "denied";
    doormanRequests.erase(entry);
    entry = doormanRequests.end();
  }
  const std::string display = trimBlanks(name.substr(0, kNameBytes));
  // Without a usable name the viewer is told to wait, but no entry is made and the host is not
  // notified.
  if (display.empty()) return "pending";
  if (entry == doormanRequests.end())
    doormanRequests.emplace(viewerId, AdmissionEntry{display, now, 0, "pending"});
  else if (entry->second.name != display)
    entry->second.name = display;
  notifyMainWindow();
  return "pending";
}

void doormanBroadcastStopped() {
  std::lock_guard<std::mutex> lock(doormanMutex);
  const std::uint64_t now = nowTick();
  // Pending and denied entries are not carried over. Regulars and banned viewers were answered
  // from the settings without an entry, so they leave no trace here either.
  for (const auto& [viewerId, entry] : doormanRequests)
    if (entry.state == "granted") recentGrants[viewerId] = now;
  doormanRequests.clear();
}

json pendingDoormanRequests() {
  json list = json::array();
  std::lock_guard<std::mutex> lock(doormanMutex);
  for (const auto& [viewerId, entry] : doormanRequests)
    if (entry.state == "pending") list.push_back(json{{"at", entry.tick}, {"name", entry.name}, {"vid", viewerId}});
  return list;
}

// A damaged record still yields an item with the guest name or a since of 0, so the host can see
// it and take it off.
json doormanListEntries(const json& value) {
  json items = json::array();
  if (!value.is_object()) return items;
  for (const auto& [viewerId, record] : value.items()) {
    std::string name = kGuestName;
    if (record.is_object()) {
      auto n = record.find("name");
      if (n != record.end() && n->is_string()) name = n->get<std::string>();
    }
    items.push_back(json{{"name", name}, {"since", sinceOf(record)}, {"vid", viewerId}});
  }
  return items;
}

// An unknown action changes nothing but still pushes the list and returns true. "always" and "ban"
// also work for an id without a request, which is stored under the guest name.
bool doormanDecide(const std::string& viewerId, const std::string& action) {
  if (viewerId.empty()) return false;
  std::string recordName = kGuestName;
  {
    std::lock_guard<std::mutex> lock(doormanMutex);
    auto entry = doormanRequests.find(viewerId);
    if (entry != doormanRequests.end()) {
      // Copied while locked, since the entry may be gone once the lock is released.
      if (!entry->second.name.empty()) recordName = entry->second.name;
      if (action == "allow" || action == "always") {
        entry->second.state = "granted";
      } else if (action == "deny" || action == "ban") {
        entry->second.state = "denied";
        entry->second.decidedAt = nowTick();
      }
    }
  }
  // The stored lists are written outside the doorman's lock.
  if (action == "always") storeDecision("streamRegulars", "streamBanned", viewerId, recordName);
  if (action == "ban") storeDecision("streamBanned", "streamRegulars", viewerId, recordName);
  pushDoormanList();
  return true;
}

json doormanLists() {
  const AppSettings s = loadSettings();
  auto list = [&](const char* key) {
    auto it = s.find(key);
    return doormanListEntries(it == s.end() ? json::object() : *it);
  };
  return json{{"banned", list("streamBanned")}, {"regulars", list("streamRegulars")}};
}

bool doormanRemove(const std::string& list, const std::string& viewerId) {
  updateSettings([&](AppSettings& s) {
    if (!s.is_object()) return;
    // An unknown list name leaves the settings as they are; the result is true all the same.
    const char* key = list == "regular" ? "streamRegulars" : list == "banned" ? "streamBanned" : nullptr;
    if (!key) return;
    auto it = s.find(key);
    // Only the stored record goes. A viewer granted by "always" in the running broadcast keeps its
    // granted entry until the stop.
    if (it != s.end() && it->is_object()) it->erase(viewerId);
  });
  return true;
}

void pushDoormanList() {
  // Taken once, so the popup and the main page show the same state.
  const json list = pendingDoormanRequests();
  if (doorPopupWindow.load() != 0) {
    postDoorMessage(dumpForPage(json{{"channel", "doorman-list"}, {"payloads", json::array({list, true})}}));
    placeDoorWindow(list.size());
  }
  sendToUi("doorman-list", list);
}

// ---- test hooks

void setDoormanClockForTests(std::function<std::uint64_t()> tick, std::function<std::int64_t()> unixSeconds) {
  std::lock_guard<std::mutex> lock(clockMutex);
  tickClock = std::move(tick);
  unixSecondsClock = std::move(unixSeconds);
}

// Leaves the injected clocks and the stored lists alone.
void resetDoormanForTests() {
  endViewerKey();
  std::lock_guard<std::mutex> lock(doormanMutex);
  doormanRequests.clear();
  recentGrants.clear();
}

}  // namespace vxshell
