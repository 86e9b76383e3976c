// Game controllers in the XInput layout.
#pragma once

#include <cstdint>
#include <string>

namespace vxshell {

// One controller's state.
struct PadState {
  bool connected = false;
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0, rightTrigger = 0;
  std::int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
};
using PadSlots = PadState[4];

// The state of a pad slot (0 to 3); false for an empty slot. Windows: XInput
// (xinput1_4, xinput1_3 or xinput9_1_0). Linux: the evdev game pads in
// /dev/input in the order of their event numbers, looked for again every 2 s
// and after a pad went away.
bool readXInputSlot(int slot, PadState& out);

// The slot of the pad at the device path (Linux: its /dev/input/event node);
// -1 when it is none of the four, and always on Windows.
int padSlotOfDevice(const std::string& path);

}  // namespace vxshell
