// Linux: the evdev buttons of a pad and their bits in the XInput layout.
#pragma once

#include <cstdint>
#include <span>

namespace vxshell {

struct EvdevPadButton {
  int code;           // BTN_*
  std::uint16_t bit;  // XInput button bit
};
std::span<const EvdevPadButton> evdevPadButtons();

}  // namespace vxshell
