/*
 * Keeps one group membership in step between the group service, the page and the LAN announce.
 * Channel handlers and the heartbeat send requests through callGroupRelay, store the outcome in
 * groupState, and report it through groupStatusJson. The broadcast is prepared before the own
 * entry is sent, because selfMemberJson takes the stream links from broadcastStatus. Requests run
 * with no lock held, so code that stores a late reply first checks that the group is still the
 * same.
 */
#include "streaming/connect/group.h"

#include <chrono>
#include <thread>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "host/channel_helpers.h"
#include "host/events.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/lan.h"
#include "streaming/reach/watchlink.h"  // currentWatchLink
#include "streaming/streaming.h"

namespace vxshell {

using json = nlohmann::json;

// Not recursive: currentGroupCode, groupStatusJson and pushGroupStatus lock it themselves, so call
// them only after releasing it.
std::mutex groupStateMutex;
json groupState = nullptr;
std::atomic<bool> groupRefreshBusy{false};

namespace {

constexpr const char* kDefaultGroupService = "https://varnix.app/gruppe.php";
// Counts bytes, not characters: a name made of two-byte letters keeps at most 12 of them.
constexpr std::size_t kPlayerNameBytes = 24;

// Strict on type: {"ok": 1} and {"ok": "true"} count as failures, as does the null that
// callGroupRelay gives for a failed call.
bool replyOk(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The reply's member list; [] when it sent none (or no array).
json replyMembers(const json& reply) {
  auto it = reply.find("members");
  return it != reply.end() && it->is_array() ? *it : json::array();
}

// A missing key, a value of another type and a non-object all give the empty string. That is how a
// null groupState reads as "no group" in currentGroupCode.
std::string stringField(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json failure(const std::string& error) { return json{{"active", false}, {"error", error}}; }

// A started or joined group: stored code, heartbeat, LAN announce, the page's
// two events.
json enteredGroup(const std::string& code) {
  // Outlives the group: groupStatusJson offers it as "lastCode" once groupState is null again.
  updateSettings([&](AppSettings& s) { s["groupLastCode"] = code; });
  armTimer(IDT_GROUP_HEARTBEAT, kGroupHeartbeatMs);
  setLanAnnounce(code, playerName(), groupMemberId());
  // Reads groupState, so callers must have stored the new group before they come here.
  pushGroupStatus();
  const std::string link = currentWatchLink();
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus["link"] = link;
  }
  pushBroadcastStatus();
  return groupStatusJson();
}

// Starts the broadcast unless it is live, then waits up to 20 s for its
// network phase. False when no broadcast is live afterwards.
bool prepareBroadcast() {
  if (!broadcastActive()) {
    startBroadcast();
    if (!broadcastActive()) return false;
  }
  // 40 rounds of 500 ms make the 20 s. Running out of rounds is not a failure: the group is
  // entered with the links known by then, and each heartbeat sends the current ones.
  for (int i = 0; i < 40; ++i) {
    bool opening;
    {
      // Scoped to the check, so the lock is free during the sleep and the status can change
      // between rounds.
      std::lock_guard<std::mutex> lock(broadcastStatusMutex);
      auto it = broadcastStatus.find("opening");
      // A missing or non-boolean "opening" counts as still opening; only an explicit false ends
      // the wait early.
      opening = it == broadcastStatus.end() || !it->is_boolean() || it->get<bool>();
    }
    if (!opening) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

}  // namespace

std::string groupRelayUrl() {
  std::string url = settingValue(loadSettings(), "groupRelayUrl", "");
  while (!url.empty() && url.back() == ' ') url.pop_back();
  return url.empty() ? std::string(kDefaultGroupService) : url;
}

json callGroupRelay(const std::string& action, const json& query, const json& body) {
  try {
    // Action "update" with {"code": "XK7P2Q"} gives "?a=update&code=XK7P2Q" after the service URL.
    // Only values are encoded, so actions and keys must already be fit for a URL.
    std::string url = groupRelayUrl() + "?a=" + action;
    if (query.is_object())
      for (const auto& [key, value] : query.items())
        url += "&" + key + "=" + urlEncode(value.is_string() ? value.get<std::string>() : value.dump());
    // The replace handler swaps invalid UTF-8, for instance in a user name, for U+FFFD; by default
    // dump would throw and the request would never be sent.
    const HttpResult answer =
        httpPostJson(url, body.dump(-1, ' ', false, json::error_handler_t::replace), kGroupServiceTimeoutMs);
    // Parsing without exceptions turns bad JSON into a discarded value, which is no object and so
    // becomes null, just like a failed request.
    json reply = json::parse(answer.body, nullptr, false);
    return reply.is_object() ? reply : json(nullptr);
  } catch (...) {
    return nullptr;
  }
}

std::string playerNameFrom(std::string_view userName) {
  return std::string(utf8Prefix(userName, kPlayerNameBytes));
}

std::string playerName() {
  const std::string name = playerNameFrom(group_os::userName());
  return name.empty() ? std::string("Spieler") : name;
}

json selfMemberJson() {
  json status;
  {
    // One copy under the lock, so both links and the streaming flag come from the same moment.
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    status = broadcastStatus;
  }
  auto link = [&](const char* key) {
    const std::string value = stringField(status, key);
    // An absent link is sent as null, so the entry has the same six keys every time.
    return value.empty() ? json(nullptr) : json(value);
  };
  bool streaming = false;
  if (status.is_object()) {
    auto it = status.find("active");
    streaming = it != status.end() && it->is_boolean() && it->get<bool>();
  }
  return json{{"id", groupMemberId()},  {"name", playerName()},     {"linkV4", link("linkV4")},
              {"linkV6", link("linkV6")}, {"streaming", streaming}, {"vk", makeViewerKey()}};
}

std::string currentGroupCode() {
  std::lock_guard<std::mutex> lock(groupStateMutex);
  return stringField(groupState, "code");
}

std::string groupLink() {
  const std::string code = currentGroupCode();
  return code.empty() ? std::string() : groupRelayUrl() + "?code=" + code;
}

json groupStatusJson() {
  json state;
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    state = groupState;
  }
  if (!state.is_object())
    return json{{"active", false}, {"lastCode", settingValue(loadSettings(), "groupLastCode", "")}};
  const std::string self = groupMemberId();
  const std::string code = stringField(state, "code");
  auto list = state.find("members");
  json members = pageMembers(list != state.end() ? *list : json(nullptr), self);
  auto fails = state.find("relayFails");
  // One failed heartbeat is enough to report the service as unreachable; the next good one resets
  // the count to 0.
  const bool unreachable = fails != state.end() && fails->is_number_integer() && fails->get<long long>() > 0;
  return json{{"active", true},
              {"code", code},
              {"link", groupRelayUrl() + "?code=" + code},
              {"members", std::move(members)},
              {"relayUnreachable", unreachable}};
}

void pushGroupStatus() { sendToUi("group-status", groupStatusJson()); }

json startGroup(const std::string& code) {
  const json reply = callGroupRelay("update", json{{"code", code}}, selfMemberJson());
  if (!replyOk(reply)) {
    // A refusal such as "no-room" reaches the page as the service worded it; a null reply or one
    // without an error text becomes "relay-unreachable". Either way groupState is untouched.
    const std::string error = stringField(reply, "error");
    return failure(error.empty() ? "relay-unreachable" : error);
  }
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = json{{"code", code}, {"members", replyMembers(reply)}, {"relayFails", 0}};
  }
  return enteredGroup(code);
}

void groupHeartbeat() {
  const std::string code = currentGroupCode();
  if (code.empty()) return;
  const json reply = callGroupRelay("update", json{{"code", code}}, selfMemberJson());
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    // Left or replaced while the request ran: the reply is stale.
    if (stringField(groupState, "code") != code) return;
    if (replyOk(reply)) {
      groupState["relayFails"] = 0;
      groupState["members"] = replyMembers(reply);
    } else if (stringField(reply, "error") == "no-room") {
      // "no-room" is the only error that ends the group here. Other failures keep the code and the
      // last member list, so an outage does not throw the player out.
      groupState = nullptr;
      ended = true;
    } else {
      auto fails = groupState.find("relayFails");
      const long long before = fails != groupState.end() && fails->is_number_integer() ? fails->get<long long>() : 0;
      groupState["relayFails"] = before + 1;
    }
  }
  // Done after the lock is released, since pushGroupStatus below takes groupStateMutex again.
  if (ended) {
    killTimer(IDT_GROUP_HEARTBEAT);
    clearLanAnnounce();
  }
  pushGroupStatus();
}

void groupRefreshThread() {
  // An exception leaving a thread body would end the process.
  try {
    groupHeartbeat();
  } catch (...) {
    // The next tick tries again.
  }
  groupRefreshBusy = false;
}

// Takes its strings by value, so the thread does not depend on groupState, which may be cleared
// meanwhile.
void leaveGroupOnExitThread(std::string code, std::string memberId) {
  callGroupRelay("leave", json{{"code", code}}, json{{"id", memberId}});
}

// ---- channels

namespace {

json groupStart(const std::string&, const json&) {
  // A repeated start answers with the current group instead of creating a second room; groupJoin
  // refuses in the same situation.
  if (!currentGroupCode().empty()) return groupStatusJson();
  // Comes before "create", so a broadcast that fails to start leaves no unused room at the
  // service.
  if (!prepareBroadcast()) return failure("stream-start-failed");
  const json created = callGroupRelay("create", json::object(), json::object());
  // The service's code becomes part of the group link: only a code of the
  // codes' own form is taken.
  const std::string code = replyOk(created) ? stringField(created, "code") : std::string();
  if (!isGroupCode(code)) return failure("relay-unreachable");
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    groupState = json{{"code", code}, {"members", json::array()}, {"relayFails", 0}};
  }
  // A failed first update is retried by the heartbeat.
  const json reply = callGroupRelay("update", json{{"code", code}}, selfMemberJson());
  if (replyOk(reply)) {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    // The group may have been left during the request; without this check the reply's members
    // could land in another group or in the null state.
    if (stringField(groupState, "code") == code) groupState["members"] = replyMembers(reply);
  }
  return enteredGroup(code);
}

json groupJoin(const std::string&, const json& args) {
  if (!currentGroupCode().empty()) return failure("already-in-group");
  const std::optional<std::string> code = groupCodeFromText(args[0].get<std::string>());
  // Checked before the broadcast is touched, so a mistyped code starts nothing: " xk7p2q " yields
  // XK7P2Q, while "XK7P21" fails because 1 is not a code character.
  if (!code) return failure("bad-code");
  if (!prepareBroadcast()) return failure("stream-start-failed");
  return startGroup(*code);
}

json groupLeave(const std::string&, const json&) {
  const std::string code = currentGroupCode();
  if (code.empty()) return groupStatusJson();
  killTimer(IDT_GROUP_HEARTBEAT);
  clearLanAnnounce();
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    // Cleared before the "leave" request, so a heartbeat still in flight finds a different code
    // and drops its reply, and an unreachable service cannot hold the player in the group.
    groupState = nullptr;
  }
  callGroupRelay("leave", json{{"code", code}}, json{{"id", groupMemberId()}});
  pushGroupStatus();
  // Replaces the link that enteredGroup stored, now that the group is gone; the direct IPv4 link
  // stands in when there is no watch link.
  const std::string watchLink = currentWatchLink();
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    const std::string v4 = stringField(broadcastStatus, "linkV4");
    if (!watchLink.empty())
      broadcastStatus["link"] = watchLink;
    else if (!v4.empty())
      broadcastStatus["link"] = v4;
  }
  pushBroadcastStatus();
  return groupStatusJson();
}

json groupStatusChannel(const std::string&, const json&) { return groupStatusJson(); }

// These handlers can block for long: groupStart may wait 20 s for the broadcast and then make two
// requests with a timeout of 8000 ms each, hence the Worker run mode.
const ChannelRecord kGroupChannels[] = {
    {30, "group-start", channels::none, groupStart, ChannelRun::Worker},
    {31, "group-join", channels::str0, groupJoin, ChannelRun::Worker},
    {32, "group-leave", channels::none, groupLeave, ChannelRun::Worker},
    {33, "group-status", channels::none, groupStatusChannel, ChannelRun::Worker},
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the process.
std::span<const ChannelRecord> groupChannels() { return kGroupChannels; }

}  // namespace vxshell
