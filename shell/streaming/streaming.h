// Streaming and connectivity as the shell core calls it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "base/shellstate.h"
#include "host/channels.h"
#include "host/uiqueue.h"
#include "streaming/adaptive.h"  // adaptBitrate (timer 103)
#include "streaming/broadcast.h"
#include "streaming/connect/group.h"  // groupState, the heartbeat and the leave at close
#include "streaming/reach/networkphase.h"  // watchPublicAddress (timer 109)
#include "streaming/reach/watchlink.h"     // the watch link's refresh (timer 106)

namespace vxshell {

// The streaming channels of the page.
std::span<const ChannelRecord> streamingChannels();

extern std::mutex broadcastStatusMutex;
extern nlohmann::json broadcastStatus;  // under broadcastStatusMutex
bool broadcastActive();                 // broadcastStatus "active"
// The page event "broadcast-status" with a copy of broadcastStatus.
void pushBroadcastStatus();
// Set by every stop, cleared by every start: the watchdogs restart nothing.
extern std::atomic<bool> streamStopping;
// One more at every stop: a child's watchdog restarts only within the
// broadcast that started the child.
extern std::atomic<std::uint64_t> broadcastEpoch;
void pollBroadcast();          // timer 102 (relaycontrol.cpp)

// Door popup (viewer admission).
extern std::atomic<WindowHandle> doorPopupWindow;
void createDoorWindow();
// Posts one compact JSON message into the popup's page; dropped while the
// popup has no page.
void postDoorMessage(const std::string& json);
// Shows the popup sized for `pending` requests once its page is ready, or
// hides it when none are pending.
void placeDoorWindow(std::size_t pending);
void pushDoormanList();

// Window-list fingerprint check (timer 113; sources/sources.cpp).
void checkWindowList();

}  // namespace vxshell
