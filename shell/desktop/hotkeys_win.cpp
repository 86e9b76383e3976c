// Keyboard through GetAsyncKeyState; controllers through XInput.
#include "desktop/hotkeys.h"

#include "base/gamepad.h"

#include <windows.h>

#include <mutex>

namespace vxshell {

namespace hotkeys_os {

int vkForChar(char c) { return VkKeyScanA(c) & 0xFF; }

bool readKeyboard() { return true; }

bool keyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

std::int64_t foregroundWindow() {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(GetForegroundWindow()));
}

void threadEnd() {}


void readSystemPads(PadSlots& pads) {
  for (auto& p : pads) p = PadState{};
  // Reading an empty slot is slow, so those are looked at again only every 1.2 s.
  static bool wasConnected[4] = {};
  static ULONGLONG lastFullScan = 0;
  const ULONGLONG now = GetTickCount64();
  const bool fullScan = lastFullScan == 0 || now - lastFullScan >= 1200;
  if (fullScan) lastFullScan = now;
  for (DWORD i = 0; i < 4; ++i) {
    if (!fullScan && !wasConnected[i]) continue;
    wasConnected[i] = readXInputSlot(static_cast<int>(i), pads[i]);
  }
}

}  // namespace hotkeys_os

}  // namespace vxshell
