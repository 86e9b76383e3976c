// Game controllers in the XInput layout.
#pragma once

#include <cstdint>

namespace vxshell {

// One controller's state.
struct PadState {
  bool connected = false;
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0, rightTrigger = 0;
  std::int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
};
using PadSlots = PadState[4];

// XInput's state of a slot (0 to 3); false for an empty slot. XInput exists
// on Windows only (xinput1_4, xinput1_3 or xinput9_1_0); elsewhere false.
bool readXInputSlot(int slot, PadState& out);

}  // namespace vxshell
