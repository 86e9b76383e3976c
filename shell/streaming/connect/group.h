// Groups: small sets of players who stream to each other, kept as rooms under
// six-character codes by the group service (a web service outside the shell).
// The own entry in the room (name, stream links, viewer key) is refreshed by a
// heartbeat every 8 s while in a group; the page sees the state as the
// "group-status" object.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "host/channels.h"
#include "streaming/connect/instanceid.h"  // groupMemberId

namespace vxshell {

// The current group, or null while in none: {"code", "members" (the member
// list as the service last sent it), "relayFails" (failed heartbeats in a row)}.
extern std::mutex groupStateMutex;
extern nlohmann::json groupState;  // under groupStateMutex

// Set while a timer-driven heartbeat runs (timer 105, 8000 ms).
extern std::atomic<bool> groupRefreshBusy;
inline constexpr unsigned kGroupHeartbeatMs = 8000;
inline constexpr int kGroupServiceTimeoutMs = 8000;

// The group service URL: the setting "groupRelayUrl" without trailing blanks,
// or the default endpoint.
std::string groupRelayUrl();
// POST of the body as JSON to the service URL + "?a=" + action + "&key=value"
// for each query key (values percent-encoded; non-strings as compact JSON).
// The reply when it is a JSON object, else null; the HTTP status is not looked
// at. Never throws.
nlohmann::json callGroupRelay(const std::string& action, const nlohmann::json& query, const nlohmann::json& body);

// The own display name: the user name of the process cut to 24 bytes at a
// character boundary, or "Spieler".
std::string playerName();
// The user name cut as playerName does it (empty stays empty).
std::string playerNameFrom(std::string_view userName);
// The own entry in the room: {"id", "name", "linkV4", "linkV6", "streaming", "vk"}.
nlohmann::json selfMemberJson();

// Six characters of A to Z and 2 to 9: the only codes that reach a link.
bool isGroupCode(std::string_view text);
// The code that a text of the page names: a group link's "code=" query value
// or a bare code with blanks around it, in upper case; nullopt when it names
// none. Codes hold A to Z and 2 to 9 only.
std::optional<std::string> groupCodeFromText(std::string_view text);

// The member list of a reply as the page shows it: for each entry {"id",
// "name" (empty when missing or no text), "isSelf" (id equals selfId),
// "streaming" (true unless it is false)}; [] for anything but an array.
nlohmann::json pageMembers(const nlohmann::json& members, const std::string& selfId);

// The code of the current group, empty while in none.
std::string currentGroupCode();
// The group link: the service URL + "?code=" + the code; empty while in no group.
std::string groupLink();
// In a group: {"active": true, "code", "link", "members": [{"id", "name",
// "isSelf", "streaming"}], "relayUnreachable"}; else {"active": false,
// "lastCode"}.
nlohmann::json groupStatusJson();
// The page event "group-status" with groupStatusJson.
void pushGroupStatus();

// Enters the group of the code (the own entry is sent with "update"): the
// status, or {"active": false, "error": ...}.
nlohmann::json startGroup(const std::string& code);
// Refreshes the own entry and the member list; nothing while in no group.
void groupHeartbeat();

// Thread bodies: one heartbeat, then groupRefreshBusy is cleared; the "leave"
// of a group that the closing main window left.
void groupRefreshThread();
void leaveGroupOnExitThread(std::string code, std::string memberId);

// "group-start", "group-join", "group-leave", "group-status".
std::span<const ChannelRecord> groupChannels();

// Platform half (group_linux.cpp / group_win.cpp).
namespace group_os {
// The user name of the process in UTF-8; empty when the system gives none.
std::string userName();
}  // namespace group_os

}  // namespace vxshell
