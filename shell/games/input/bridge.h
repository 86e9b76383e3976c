// The input bridge: while it is on, one virtual Xbox 360 pad is plugged in and
// fed with the active profile's mapping of the source device, resent every
// 100 ms. Started from the page, with a game that has a linked profile, or
// after the driver set-up; every change is announced as "input-bridge-active".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "games/input/mapping.h"
#include "games/input/virtualpad.h"

namespace vxshell {

// Guards the driver, the pad and padReport; taken after bridgeProfileMutex.
extern std::mutex padMutex;
extern std::atomic<bool> padActive;
// The virtual pad's slot as the system's pad reader numbers it; -1 none or unknown.
extern std::atomic<std::int32_t> virtualPadUserIndex;
// The game the bridge was started for automatically; empty otherwise (bridgeProfileMutex).
extern std::string autoActivatedGamePath;
// The profile to start with once the driver set-up has ended (bridgeProfileMutex).
extern nlohmann::json pendingBridgeProfile;
extern bool pendingBridgeStart;

// Starts (or switches the profile of) the bridge; the event tells the page.
// checkDevice: the profile's device must be connected. False when the pad is
// not fed; nothing at all happens for a profile that cannot be parsed (the
// result is then empty).
std::optional<bool> startInputBridge(const nlohmann::json& profile, const std::string& reason, bool checkDevice);
// Unplugs the pad when it is on and tells the page; nothing when off.
void stopInputBridge(const std::string& reason);
// End of the process: unplugs, disconnects, ends the reader.
void shutdownInputBridge();
// {"active", "busInstalled", "slot"}
nlohmann::json inputBridgeStatus();
bool isVigemBusInstalled();
// Offers the driver set-up when the driver is missing and the player has not declined it.
void offerInputBridgeSetup();

// The launch code's calls, with the game's path as it passes it: a game with a
// linked profile was seen running / ended.
void autoStartInputBridge(const std::string& gamePath);
void autoStopInputBridge(const std::string& gamePath);

// How the bridge's events reach the page (default: the main page).
using BridgeEventEmitter = std::function<void(const std::string& channel, const nlohmann::json& payload)>;
void installEventEmitter(BridgeEventEmitter emitter);
bool hasBridgeEventEmitter();
void emitBridgeEvent(const std::string& channel, const nlohmann::json& payload);

// The pad's last report.
PadReport currentPadReport();
// Maps the current inputs with the active profile and feeds the pad
// (bridgeProfileMutex held).
void rebuildPadReport();
// Resends the last report to a plugged-in pad (the reader's tick).
void resendPadReport();

// Replaces the driver (tests; call with the bridge off). Null: the system's.
void setVirtualPadDriver(std::unique_ptr<VirtualPadDriver> driver);

}  // namespace vxshell
