/*
 * Polls the four pad slots through the system call table and logs each change between connected
 * and gone. Connected slots are read on every step, empty ones only on a probe step, which the two
 * rescan atomics schedule: padRescanState counts the looks left and padRescanAt holds the earliest
 * tick for the next. On a change to connected, a slot's fields are filled before its connected
 * flag is stored with release order.
 */
#include "games/input/padslots.h"

#include <string>

#include "base/clock.h"
#include "base/streamlog.h"
#include "games/input/bridge.h"
#include "host/oscalls.h"

namespace vxshell {

PadSlot padSlots[4];
std::atomic<std::uint64_t> padRescanAt{0};
std::atomic<std::int32_t> padRescanState{0};

namespace {
std::function<std::uint64_t()> testClock;
std::uint64_t now() { return testClock ? testClock() : tickMs(); }
}  // namespace

void logPadSlots() {
  const std::uint64_t t = now();
  const bool probe = padRescanState.load() >= 1 && t >= padRescanAt.load();
  for (int i = 0; i < 4; ++i) {
    PadSlot& slot = padSlots[i];
    const bool was = slot.connected.load(std::memory_order_relaxed);
    if (!was && !probe) continue;
    PadState p;
    const bool ok = osCalls().readPadState(i, p);
    if (ok) {
      ++slot.packet;
      slot.buttons = p.buttons;
      slot.leftTrigger = p.leftTrigger;
      slot.rightTrigger = p.rightTrigger;
      slot.thumbLX = p.thumbLX;
      slot.thumbLY = p.thumbLY;
      slot.thumbRX = p.thumbRX;
      slot.thumbRY = p.thumbRY;
    }
    if (ok == was) continue;
    std::string line = "pad: Platz " + std::to_string(i) + (ok ? " verbunden" : " WEG");
    // Whole seconds since the slot's last change, so 2500 ms gives 2s; a tick of 0 means no change
    // yet.
    if (slot.lastChangeTick != 0) line += " nach " + std::to_string((t - slot.lastChangeTick) / 1000) + "s";
    const int virtualSlot = virtualPadUserIndex.load();
    line += std::string(" (Bruecke: ") + (padActive.load() ? "AN" : "aus") + ", virtueller Platz: " +
            (virtualSlot < 0 ? std::string("unbekannt") : std::to_string(virtualSlot)) + ")";
    appendStreamLog(line);
    slot.connected.store(ok, std::memory_order_release);
    slot.lastChangeTick = t;
  }
  if (probe) {
    bool any = false;
    for (const PadSlot& s : padSlots) any = any || s.connected.load(std::memory_order_relaxed);
    if (any) {
      padRescanState.store(0);
    } else {
      // With 3 looks left this leaves 2 and sets the next 1200 ms ahead; the last look leaves 0
      // and sets none.
      const std::int32_t left = padRescanState.fetch_sub(1) - 1;
      if (left > 0) padRescanAt.store(t + 1200);
    }
  }
}

void setPadSlotClockForTests(std::function<std::uint64_t()> clock) { testClock = std::move(clock); }

}  // namespace vxshell
