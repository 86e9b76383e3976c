// The four pad slots that the shell's controller hotkeys read. Connected
// slots are read on every hotkey poll step; empty ones only during a short
// look after start-up or a device change. Every connect and disconnect is
// logged with the input bridge's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace vxshell {

struct PadSlot {
  std::atomic<bool> connected{false};
  std::uint32_t packet = 0;
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0, rightTrigger = 0;
  std::int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
  std::uint64_t lastChangeTick = 0;
};
extern PadSlot padSlots[4];
// The tick from which the next look at all slots may run, and how many looks are left.
extern std::atomic<std::uint64_t> padRescanAt;
extern std::atomic<std::int32_t> padRescanState;

// One step (the hotkey poll thread).
void logPadSlots();

// Test hook: the clock in ms (empty: the real one).
void setPadSlotClockForTests(std::function<std::uint64_t()> clock);

}  // namespace vxshell
