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

#include <mutex>
#include <string>
#include <string_view>

namespace vxshell {

// The current watch-link room's code ("" when none), under watchLinkMutex.
extern std::mutex watchLinkMutex;
extern std::string watchLinkCode;

// Opens (or, with a room, only re-announces) the watch link of the live
// broadcast. Blocks on the group service.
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
// Hands a pending request the broadcast's "link", at most once.
void deliverCopyLink();

}  // namespace vxshell
