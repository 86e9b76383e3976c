// The watch link: a short, stable link for a broadcast on the product's
// stream page. The shell holds a one-member room at the group service for the
// broadcast (its own entry carries the address links and the viewer key,
// refreshed every 20 s); the room's code names the broadcast in the link, and
// a broadcast that starts again within 5 minutes asks for the same code. In a
// group, the group's link takes its place.
//
// The copy link hands the broadcast's final link to whoever asked: the page
// (event "copy-stream-link") or the stream hotkey (the clipboard and a tray
// balloon). A request made while the network phase runs waits for its end.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vxshell {

// The current watch-link room's code ("" when none), under watchLinkMutex.
extern std::mutex watchLinkMutex;
extern std::string watchLinkCode;

// Opens (or, with a room, only re-announces) the watch link of the live
// broadcast: "link" becomes the watch link (the group link in a group); it
// keeps the address link when the service fails. A room ended less than 5
// minutes ago is asked for again. Blocks on the group service; never called
// on the UI thread.
void registerWatchLink();
// The group link while in a group, else the watch link, else "".
std::string currentWatchLink();
// The broadcast's stop: the viewer key ends, the refresh timer stops and the
// room is left on a detached thread (its code remembered for a restart).
void endWatchLink();
// Thread bodies: one refresh of the own entry, the leave of an ended room.
void refreshWatchLinkThread(std::string code);
void leaveWatchLinkThread(std::string code);

// The stream page: the group service address with its "gruppe.php" replaced
// by "stream.php" (and any query after it dropped); other addresses unchanged.
std::string streamPageUrl();
std::string streamPageUrlOf(std::string_view groupServiceUrl);

// The origin of a pending copy-link request: "ui", "hotkey" or "" (none).
void setPendingCopyLink(const std::string& origin);
std::string pendingCopyLink();
// Hands a pending request the broadcast's "link", at most once: "hotkey" puts
// it on the clipboard with a tray balloon (when the icon is shown), "ui" sends
// the page "copy-stream-link". An empty "link" drops the request. Any thread;
// the network phase calls it at its end.
void deliverCopyLink();
// The channel "queue-copy-link": {"ok": false} without a broadcast; else the
// page's request is pending and delivered now, or at the network phase's end
// while "opening".
nlohmann::json queueCopyLink();

// Test hook: the monotonic clock of the 5-minute rule (empty: the real one).
void setWatchLinkClockForTests(std::function<std::uint64_t()> tickMs);

}  // namespace vxshell
