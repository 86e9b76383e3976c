// Global keyboard shortcuts and controller button combinations. One poll thread
// wakes every 8 ms, reads the keyboard and the controllers, and on the rising
// edge of a shortcut posts WM_SHELL_ACTION to the main window. The same thread
// streams the first controller's state to the page as "gp-state".
#pragma once

#include "base/gamepad.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace vxshell {

enum HotkeyModifier : unsigned { kModAlt = 1, kModCtrl = 2, kModShift = 4, kModWin = 8 };

constexpr int kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12;

// Parses "Alt+Shift+O", "ctrl+f5", "F13", ... Modifier words come first, the key
// last. False for an empty key, a key without a code, and for a modifier word
// that is not known (so "Hyper+K" is refused rather than bound to a bare K).
bool parseAccelerator(std::string_view text, unsigned& modifiers, int& key);

struct HotkeyBinding {
  int vk = 0;
  bool alt = false, ctrl = false, shift = false;
  std::function<void()> action;
  bool wasDown = false;
};
using HotkeyTable = std::vector<HotkeyBinding>;

// Appends a binding for the text; an empty or invalid text, or one that needs
// the Windows key (a binding cannot hold it), adds nothing. Returns whether a
// binding was added.
bool addHotkeyBinding(HotkeyTable& table, std::string_view text, std::function<void()> action);

// Builds the table from the six keyboard settings and swaps it in.
void registerHotkeys();
void reloadHotkeys();
// A copy of the current table's keys and modifiers (actions left empty).
HotkeyTable currentHotkeyBindings();

void startHotkeyPoll();
void stopHotkeyPoll();
bool hotkeyPollActive();
// One poll step (the poll thread; tests call it directly with the poll stopped).
void pollHotkeys();


// Button index of the web gamepad layout (0 A ... 15 d-pad right) held on the pad.
bool padButtonDown(const PadState& pad, std::int64_t index);
// All elements of the array held on one connected slot that is not virtualSlot.
bool gamepadComboHeld(const nlohmann::json& value, const PadSlots& pads, int virtualSlot);
// The same against the current controller source.
bool gamepadComboHeld(const nlohmann::json& value);

// Where the poller gets its controllers from. refresh runs at the start of each
// poll step, read copies the four slots, virtualSlot names the input bridge's
// own virtual pad (-1 none), requestFullScan runs once when the poll starts.
struct ControllerSource {
  std::function<void()> refresh = [] {};
  std::function<void(PadSlots&)> read = [](PadSlots&) {};
  std::function<int()> virtualSlot = [] { return -1; };
  std::function<void()> requestFullScan = [] {};
};
// The pads of the system itself: evdev gamepads on Linux, XInput on Windows.
ControllerSource systemControllerSource();
// Replaces the source (default: systemControllerSource). Call with the poll stopped.
void setControllerSource(ControllerSource source);

// Test hooks: a clock for the poll steps (empty: the real one) and a fresh
// poller state (settings copy, hold-over ticks, "gp-state" presence).
void setHotkeyClockForTests(std::function<std::uint64_t()> clock);
void resetHotkeyPollerForTests();

// Platform half.
namespace hotkeys_os {
// The virtual-key code of the key that types the character (255: none).
int vkForChar(char c);
// Snapshot of the keyboard for one step; false when none can be read.
bool readKeyboard();
bool keyDown(int vk);  // against the last snapshot
// The window that has the focus now (0 when unknown).
std::int64_t foregroundWindow();
// Called on the poll thread when it ends.
void threadEnd();
void readSystemPads(PadSlots& pads);
}  // namespace hotkeys_os

}  // namespace vxshell
