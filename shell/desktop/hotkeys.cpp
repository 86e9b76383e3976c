/*
 * Turns shortcut texts from the settings into key bindings and polls keyboard and controllers for
 * them. registerHotkeys builds a table and swaps it in; the poll thread runs pollHotkeys, which
 * posts a shell action when a shortcut becomes held and sends "gp-state" to the page. The bindings
 * and the controller source each have a mutex, while the poller state has none and belongs to the
 * poll thread. Changed keyboard shortcuts need reloadHotkeys; controller combinations follow from
 * the poller's own settings reload.
 */
#include "desktop/hotkeys.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/appstate.h"
#include "host/events.h"
#include "base/settings.h"

namespace vxshell {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// The decimal number at the start of the text, as atoi reads it.
int leadingNumber(std::string_view s) {
  std::string copy(s);
  return std::atoi(copy.c_str());
}

}  // namespace

// Every word before a plus is a modifier and the remainder is the key: "Alt+Shift+O" gives kModAlt
// | kModShift and 79. Blanks are not trimmed, so "Alt + L" is refused. On false, modifiers may
// still hold the words read so far.
bool parseAccelerator(std::string_view text, unsigned& modifiers, int& key) {
  modifiers = 0;
  key = 0;
  std::string_view rest = text;
  for (std::size_t plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
    const std::string word = lowered(rest.substr(0, plus));
    rest = rest.substr(plus + 1);
    if (word == "alt") {
      modifiers |= kModAlt;
    } else if (word == "ctrl" || word == "control" || word == "cmdorctrl" || word == "commandorcontrol") {
      modifiers |= kModCtrl;
    } else if (word == "shift") {
      modifiers |= kModShift;
    } else if (word == "super" || word == "win") {
      modifiers |= kModWin;
    } else {
      // An unknown (or empty) modifier word: the shortcut cannot be what the
      // user meant, so it is refused instead of becoming the bare key.
      key = 0;
      return false;
    }
  }
  // "Alt+" ends here. The plus sign itself cannot be a key, since "Ctrl++" already failed on its
  // empty second word.
  if (rest.empty()) return false;
  if (rest.size() == 1) {
    const char c = upperAscii(rest[0]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      // Virtual-key codes of digits and letters equal their upper-case ASCII codes.
      key = c;
    } else {
      key = hotkeys_os::vkForChar(rest[0]) & 0xFF;
    }
  } else if (rest.size() <= 3 && (rest[0] == 'F' || rest[0] == 'f')) {
    const int n = leadingNumber(rest.substr(1));
    // The function keys are consecutive from F1 = 112, so F5 gives 112 + 5 - 1 = 116. F0 and F25
    // leave key at 0 and are refused.
    if (n >= 1 && n <= 24) key = 112 + n - 1;
  } else {
    const std::string name = lowered(rest);
    if (name == "space") key = 32;
    else if (name == "tab") key = 9;
    else if (name == "escape" || name == "esc") key = 27;
    else if (name == "home") key = 36;
    else if (name == "end") key = 35;
    else if (name == "pageup") key = 33;
    else if (name == "pagedown") key = 34;
  }
  return key != 0;
}

// Returns false and leaves the table alone for a text it cannot bind. The empty text is one of
// these, which keeps streamHotkey unbound by default.
bool addHotkeyBinding(HotkeyTable& table, std::string_view text, std::function<void()> action) {
  unsigned mods = 0;
  int key = 0;
  if (text.empty() || !parseAccelerator(text, mods, key)) return false;
  // The poller compares Alt, Ctrl and Shift only; a Win shortcut would fire
  // without the Windows key, so it is not bound.
  if (mods & kModWin) return false;
  HotkeyBinding b;
  b.vk = key;
  b.alt = (mods & kModAlt) != 0;
  b.ctrl = (mods & kModCtrl) != 0;
  b.shift = (mods & kModShift) != 0;
  b.action = std::move(action);
  table.push_back(std::move(b));
  return true;
}

namespace {

// Also held while pollHotkeys runs the actions. The mutex is not recursive, so an action must not
// call registerHotkeys or currentHotkeyBindings directly.
std::mutex hotkeyBindingsMutex;
HotkeyTable hotkeyBindings;

std::atomic<bool> hotkeyPollRunning{false};
std::thread hotkeyPollThread;
std::mutex pollThreadMutex;

// Held during the calls into the source too, so a source's callbacks must not call
// setControllerSource.
std::mutex sourceMutex;
// The caller must hold sourceMutex for as long as it uses the reference.
ControllerSource& controllerSource() {
  static ControllerSource source = systemControllerSource();
  return source;
}

ReplaceableClock pollNow;

// Poller state, touched by the poll thread only.
struct PollerState {
  nlohmann::json settings;  // null until the first load
  std::uint64_t settingsTick = 0;
  // Time each combination was last seen held; 0 means not yet.
  std::uint64_t comboHeldTick[3] = {0, 0, 0};
  bool comboPrev[3] = {false, false, false};
  std::uint64_t gpCheckTick = 0;
  bool gpConnected = false;
  bool gpChecked = false;
};
PollerState poller;

struct KeyboardSetting {
  const char* key;
  const char* def;
  ShellAction action;
};
constexpr KeyboardSetting kKeyboardSettings[] = {
    {"toggleHotkey", "Alt+L", ShellAction::ToggleMainWindow}, {"osdHotkey", "Alt+O", ShellAction::ToggleOsd},
    {"osdEditHotkey", "Alt+Shift+O", ShellAction::ToggleOsdEdit}, {"osdAbHotkey", "Alt+B", ShellAction::ToggleRtssOsd},
    {"streamHotkey", "", ShellAction::ToggleBroadcast},          {"analyzeHotkey", "Alt+A", ShellAction::ToggleAnalysis},
};

struct ComboSetting {
  const char* key;
  ShellAction action;
};
constexpr ComboSetting kComboSettings[] = {{"gamepadHotkey", ShellAction::ToggleMainWindow},
                                           {"gamepadOsdHotkey", ShellAction::ToggleOsd},
                                           {"gamepadAnalyzeHotkey", ShellAction::ToggleAnalysis}};

bool emptyJson(const nlohmann::json& j) {
  return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

}  // namespace

void registerHotkeys() {
  const AppSettings s = loadSettings();
  HotkeyTable table;
  for (const auto& k : kKeyboardSettings) {
    const std::string text = settingValue(s, k.key, k.def);
    const ShellAction action = k.action;
    std::function<void()> fn;
    if (action == ShellAction::ToggleBroadcast) {
      // The foreground window is read when the shortcut fires, not when the posted action is
      // handled, by which time another window may be in front.
      fn = [] { postShellAction(ShellAction::ToggleBroadcast, hotkeys_os::foregroundWindow()); };
    } else {
      fn = [action] { postShellAction(action, 0); };
    }
    addHotkeyBinding(table, text, std::move(fn));
  }
  // Only the swap needs the lock. The old bindings end up in table, which is destroyed after the
  // lock is released.
  std::lock_guard<std::mutex> lock(hotkeyBindingsMutex);
  hotkeyBindings.swap(table);
}

void reloadHotkeys() { registerHotkeys(); }

// Copies keys and modifiers only; action and wasDown keep their defaults, so the result serves for
// inspection.
HotkeyTable currentHotkeyBindings() {
  std::lock_guard<std::mutex> lock(hotkeyBindingsMutex);
  HotkeyTable copy;
  for (const auto& b : hotkeyBindings) {
    HotkeyBinding c;
    c.vk = b.vk;
    c.alt = b.alt;
    c.ctrl = b.ctrl;
    c.shift = b.shift;
    copy.push_back(std::move(c));
  }
  return copy;
}

// Indexes 6 and 7 are the analog triggers, down above 40; their table entries are therefore 0.
// Other indexes test one bit, such as 12 for 0x0001, and anything outside 0 to 15 is not down.
bool padButtonDown(const PadState& pad, std::int64_t index) {
  static constexpr std::uint16_t kBits[16] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0, 0,
                                              0x0020, 0x0010, 0x0040, 0x0080, 0x0001, 0x0002, 0x0004, 0x0008};
  if (index < 0 || index > 15) return false;
  if (index == 6) return pad.leftTrigger > 40;
  if (index == 7) return pad.rightTrigger > 40;
  return (pad.buttons & kBits[index]) != 0;
}

// All listed buttons must be down on the same pad: for [8, 9], one button on each of two pads does
// not count. The virtual slot is skipped; -1 matches no slot and so excludes none.
bool gamepadComboHeld(const nlohmann::json& value, const PadSlots& pads, int virtualSlot) {
  if (!value.is_array() || value.empty()) return false;
  for (int slot = 0; slot < 4; ++slot) {
    if (!pads[slot].connected || slot == virtualSlot) continue;
    bool all = true;
    for (const auto& e : value) {
      if (!e.is_number_integer()) { all = false; break; }
      // Capping keeps a huge unsigned value from changing its sign in the cast; 1000 is still no
      // button, so the combination is not held.
      const std::int64_t idx = e.is_number_unsigned()
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(e.get<std::uint64_t>(), 1000))
                                   : e.get<std::int64_t>();
      if (!padButtonDown(pads[slot], idx)) { all = false; break; }
    }
    if (all) return true;
  }
  return false;
}

namespace {
void readPads(PadSlots& pads, int& virtualSlot) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  auto& src = controllerSource();
  // Cleared first, so a source without a read function yields four default pads.
  for (auto& p : pads) p = PadState{};
  if (src.read) src.read(pads);
  virtualSlot = src.virtualSlot ? src.virtualSlot() : -1;
}
}  // namespace

bool gamepadComboHeld(const nlohmann::json& value) {
  PadSlots pads;
  int virtualSlot = -1;
  readPads(pads, virtualSlot);
  return gamepadComboHeld(value, pads, virtualSlot);
}

ControllerSource systemControllerSource() {
  ControllerSource s;
  // Both lambdas share this buffer and keep it alive. refresh queries the system, read only copies
  // the last result, so reads between two polls cause no device access.
  auto pads = std::make_shared<PadState[]>(4);
  s.refresh = [pads] {
    PadSlots fresh;
    hotkeys_os::readSystemPads(fresh);
    for (int i = 0; i < 4; ++i) pads[i] = fresh[i];
  };
  s.read = [pads](PadSlots& out) {
    for (int i = 0; i < 4; ++i) out[i] = pads[i];
  };
  return s;
}

void setControllerSource(ControllerSource source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  controllerSource() = std::move(source);
}

void setHotkeyClockForTests(std::function<std::uint64_t()> clock) { pollNow.replace(std::move(clock)); }
// Takes no lock, so the poll thread must not be running.
void resetHotkeyPollerForTests() { poller = PollerState{}; }

void pollHotkeys() {
  // 1. Controllers and clock.
  {
    std::lock_guard<std::mutex> lock(sourceMutex);
    auto& src = controllerSource();
    if (src.refresh) src.refresh();
  }
  const std::uint64_t now = pollNow();

  // 2. Settings copy, at most every 200 ms.
  if (poller.settings.is_null() || now - poller.settingsTick > 200) {
    nlohmann::json fresh = loadSettings();
    // If a later load comes back empty, neither branch runs: the last settings stay in use and the
    // old tick makes the next poll try again.
    if (!emptyJson(fresh)) {
      poller.settings = std::move(fresh);
      poller.settingsTick = now;
    } else if (poller.settings.is_null()) {
      // Even an empty first load is stored as non-null, so the next attempt waits out the 200 ms
      // instead of coming with the next poll.
      poller.settings = fresh.is_null() ? nlohmann::json::object() : std::move(fresh);
      poller.settingsTick = now;
    }
  }

  PadSlots pads;
  int virtualSlot = -1;
  readPads(pads, virtualSlot);

  // 3. Controller combinations with a 40 ms hold-over.
  bool state[3];
  for (int i = 0; i < 3; ++i) {
    // A missing key becomes an empty array, which gamepadComboHeld treats as not held.
    const nlohmann::json value = poller.settings.is_object() && poller.settings.contains(kComboSettings[i].key)
                                     ? poller.settings[kComboSettings[i].key]
                                     : nlohmann::json::array();
    if (gamepadComboHeld(value, pads, virtualSlot)) {
      poller.comboHeldTick[i] = now;
      state[i] = true;
    } else {
      // Bridges short dropouts: last held at 1000 and missed at 1016, it still counts, so being
      // held again at 1024 posts no second action. At 1040 it is released.
      state[i] = poller.comboHeldTick[i] != 0 && now - poller.comboHeldTick[i] < 40;
    }
  }
  for (int i = 0; i < 3; ++i) {
    // Posts on the change to held only, so holding the buttons down does not repeat the action.
    if (state[i] && !poller.comboPrev[i]) postShellAction(kComboSettings[i].action, 0);
  }
  for (int i = 0; i < 3; ++i) poller.comboPrev[i] = state[i];

  // 4. "gp-state" at most every 33 ms.
  if (!poller.gpChecked || now - poller.gpCheckTick >= 33) {
    // gpChecked lets the very first poll through, whatever the clock reads.
    poller.gpChecked = true;
    poller.gpCheckTick = now;
    int first = -1;
    for (int slot = 0; slot < 4; ++slot) {
      if (pads[slot].connected && slot != virtualSlot) { first = slot; break; }
    }
    const bool present = first >= 0;
    // A connect or disconnect is reported even while the window is hidden; the button and axis
    // stream below runs only while it is visible.
    if (present != poller.gpConnected) {
      poller.gpConnected = present;
      if (present) {
        sendToUi("gp-state", {{"connected", true},
                                    {"buttons", nlohmann::json::array()},
                                    {"axes", nlohmann::json::array({0, 0, 0, 0})}});
      } else {
        sendToUi("gp-state", {{"connected", false}});
      }
    }
    if (present && mainWindowVisible.load()) {
      const PadState& p = pads[first];
      nlohmann::json buttons = nlohmann::json::array();
      for (int i = 0; i < 16; ++i) buttons.push_back(padButtonDown(p, i));
      // Scales the sticks to about -1 to 1 and flips the vertical axes, since browser gamepad axes
      // grow downwards: thumbLY 32767 becomes -1.0, and -32768 lands just above 1.0.
      nlohmann::json axes = nlohmann::json::array(
          {p.thumbLX / 32767.0, -(p.thumbLY / 32767.0), p.thumbRX / 32767.0, -(p.thumbRY / 32767.0)});
      sendToUi("gp-state", {{"connected", true}, {"buttons", buttons}, {"axes", axes}});
    }
  }

  // 5. Keyboard.
  std::lock_guard<std::mutex> lock(hotkeyBindingsMutex);
  if (hotkeyBindings.empty()) return;
  // When the keyboard cannot be read, nothing matches and each wasDown is cleared, so a key still
  // held fires again once reading works.
  const bool readable = hotkeys_os::readKeyboard();
  const bool alt = readable && hotkeys_os::keyDown(kVkMenu);
  const bool ctrl = readable && hotkeys_os::keyDown(kVkControl);
  const bool shift = readable && hotkeys_os::keyDown(kVkShift);
  for (auto& b : hotkeyBindings) {
    // Modifiers must match exactly, both ways: with Alt+Shift+O held, the Alt+O binding does not
    // match.
    const bool match = readable && hotkeys_os::keyDown(b.vk) && alt == b.alt && ctrl == b.ctrl &&
                       shift == b.shift;
    if (match && !b.wasDown && b.action) {
      // A throwing action must not keep wasDown from being set below, or it would run again on
      // each poll and the bindings after it would be skipped.
      try {
        b.action();
      } catch (...) {
      }
    }
    b.wasDown = match;
  }
}

void startHotkeyPoll() {
  // The exchange lets one caller through; a second start while polling does nothing.
  if (hotkeyPollRunning.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sourceMutex);
    auto& src = controllerSource();
    if (src.requestFullScan) src.requestFullScan();
  }
  std::lock_guard<std::mutex> lock(pollThreadMutex);
  hotkeyPollThread = std::thread([] {
    while (hotkeyPollRunning.load()) {
      // An exception leaving a thread function ends the process, so a failed pass is dropped and
      // the next one starts afresh.
      try {
        pollHotkeys();
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    // Runs on the poll thread itself, after its last pass.
    hotkeys_os::threadEnd();
  });
}

void stopHotkeyPoll() {
  const bool was = hotkeyPollRunning.exchange(false);
  std::lock_guard<std::mutex> lock(pollThreadMutex);
  // Joining means no action is still running when this returns, at the cost of waiting for the
  // current pass and its 8 ms sleep. A thread cannot join itself, hence the id check.
  if (was && hotkeyPollThread.joinable() && hotkeyPollThread.get_id() != std::this_thread::get_id()) {
    hotkeyPollThread.join();
  } else if (was && hotkeyPollThread.joinable()) {
    hotkeyPollThread.detach();  // asked from the poll thread itself: it ends after this step
  }
}

bool hotkeyPollActive() { return hotkeyPollRunning.load(); }

}  // namespace vxshell
