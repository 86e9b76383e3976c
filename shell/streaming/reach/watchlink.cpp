#include "streaming/reach/watchlink.h"

#include <cstdint>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/streamlog.h"
#include "desktop/clipboard.h"
#include "desktop/tray/trayicon.h"
#include "host/appstate.h"
#include "host/events.h"
#include "host/uiqueue.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/group.h"
#include "streaming/streaming.h"

namespace vxshell {

using json = nlohmann::json;

std::mutex watchLinkMutex;
std::string watchLinkCode;

namespace {

// A room ended this long ago or less is asked for again by the next start.
constexpr std::uint64_t kWantCodeMs = 300000;
constexpr unsigned kWatchLinkRefreshMs = 20000;

// Under watchLinkMutex, with watchLinkCode.
std::string lastWatchCode;
std::uint64_t lastWatchEndTick = 0;

ReplaceableClock now;

std::mutex copyLinkMutex;
std::string copyLinkOrigin;  // under copyLinkMutex

bool replyOk(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string statusText(const char* key) {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  auto it = broadcastStatus.find(key);
  return it != broadcastStatus.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool statusFlag(const char* key, bool fallback) {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  auto it = broadcastStatus.find(key);
  return it != broadcastStatus.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// "link" of the broadcast of that epoch; nothing once it was stopped (a stop
// counts the epoch up before it replaces the status).
void setStatusLink(const std::string& link, std::uint64_t epoch) {
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    auto active = broadcastStatus.find("active");
    if (broadcastEpoch.load() != epoch || active == broadcastStatus.end() || !active->is_boolean() ||
        !active->get<bool>())
      return;
    broadcastStatus["link"] = link;
  }
  pushBroadcastStatus();
}

std::string watchLinkOf(const std::string& code) { return streamPageUrl() + "?s=" + code; }

void leaveRoom(const std::string& code) {
  callGroupRelay("leave", json{{"code", code}}, json{{"id", groupMemberId()}});
}

}  // namespace

void setWatchLinkClockForTests(std::function<std::uint64_t()> tick) {
  now.replace(std::move(tick));
}

void registerWatchLink() {
  // A stop counts the epoch up before it ends the watch link: a room made for
  // an earlier broadcast is left, not kept.
  const std::uint64_t epoch = broadcastEpoch.load();
  bool hasRoom = false;
  std::string want;
  {
    std::lock_guard<std::mutex> lock(watchLinkMutex);
    hasRoom = !watchLinkCode.empty();
    if (!hasRoom && !lastWatchCode.empty() && now() - lastWatchEndTick < kWantCodeMs) want = lastWatchCode;
  }
  if (hasRoom) {
    // Only the shown link follows (the group link or the watch link).
    const std::string link = currentWatchLink();
    if (!link.empty()) setStatusLink(link, epoch);
    return;
  }
  if (statusText("linkV4").empty() && statusText("linkV6").empty()) return;

  json query = json::object();
  if (!want.empty()) query["want"] = want;
  const json reply = callGroupRelay("create", query, json::object());
  std::string code;
  if (replyOk(reply)) {
    auto it = reply.find("code");
    if (it != reply.end() && it->is_string()) code = it->get<std::string>();
  }
  // The code becomes part of the link that the user shares: only a code of
  // the codes' own form is taken.
  if (!isGroupCode(code)) {
    appendStreamLog("watch-link: Vermittlung nicht erreichbar -> IP-Link bleibt");
    return;
  }
  const json updated = callGroupRelay("update", json{{"code", code}}, selfMemberJson());
  if (!replyOk(updated)) {
    appendStreamLog("watch-link: Registrierung fehlgeschlagen -> IP-Link bleibt");
    return;
  }
  bool kept = false;
  if (broadcastActive()) {
    std::lock_guard<std::mutex> lock(watchLinkMutex);
    if (broadcastEpoch.load() == epoch && watchLinkCode.empty()) {
      watchLinkCode = code;
      // Armed under the lock: the stop's endWatchLink kills it after it took
      // the code.
      armTimer(IDT_WATCH_LINK, kWatchLinkRefreshMs);
      kept = true;
    }
  }
  if (!kept) {
    leaveRoom(code);
    return;
  }
  const std::string link = watchLinkOf(code);
  appendStreamLog("watch-link: " + link);
  // In a group the group link stays the one shown.
  setStatusLink(currentWatchLink(), epoch);
}

std::string currentWatchLink() {
  const std::string group = groupLink();
  if (!group.empty()) return group;
  std::string code;
  {
    std::lock_guard<std::mutex> lock(watchLinkMutex);
    code = watchLinkCode;
  }
  return code.empty() ? std::string() : watchLinkOf(code);
}

void endWatchLink() {
  endViewerKey();
  std::string code;
  {
    std::lock_guard<std::mutex> lock(watchLinkMutex);
    killTimer(IDT_WATCH_LINK);
    if (watchLinkCode.empty()) return;
    lastWatchCode = watchLinkCode;
    lastWatchEndTick = now();
    code = std::exchange(watchLinkCode, std::string());
  }
  try {
    std::thread(leaveWatchLinkThread, code).detach();
  } catch (...) {
    appendStreamLog("ui: Thread konnte nicht starten: leaveWatchLinkThread");
  }
}

void refreshWatchLinkThread(std::string code) {
  try {
    callGroupRelay("update", json{{"code", code}}, selfMemberJson());
  } catch (...) {
    // The room expires at the service.
  }
}

void leaveWatchLinkThread(std::string code) {
  try {
    leaveRoom(code);
  } catch (...) {
    // The room expires at the service.
  }
}

std::string streamPageUrlOf(std::string_view url) {
  static constexpr std::string_view kGroupPage = "gruppe.php";
  const std::size_t at = url.size() > 9 ? url.find(kGroupPage) : std::string_view::npos;
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, at)) + "stream.php";
}

std::string streamPageUrl() { return streamPageUrlOf(groupRelayUrl()); }

void setPendingCopyLink(const std::string& origin) {
  std::lock_guard<std::mutex> lock(copyLinkMutex);
  copyLinkOrigin = origin;
}

std::string pendingCopyLink() {
  std::lock_guard<std::mutex> lock(copyLinkMutex);
  return copyLinkOrigin;
}

void deliverCopyLink() {
  std::string origin;
  {
    std::lock_guard<std::mutex> lock(copyLinkMutex);
    origin = std::exchange(copyLinkOrigin, std::string());
  }
  if (origin.empty()) return;
  const std::string link = statusText("link");
  if (link.empty()) return;
  if (origin == "hotkey") {
    copyToClipboard(link);
    // Shown only while the tray icon is.
    showTrayBalloon("📋 Stream-Link kopiert", "Einfach im Chat einfügen (Strg+V) – z. B. in deinem Discord-Channel.",
                    BalloonIcon::Info);
    return;
  }
  sendToUi("copy-stream-link", link);
}

json queueCopyLink() {
  if (!statusFlag("active", false)) return json{{"ok", false}};
  setPendingCopyLink("ui");
  // While the network phase runs, its end delivers.
  if (!statusFlag("opening", true)) deliverCopyLink();
  return json{{"ok", true}};
}

}  // namespace vxshell
