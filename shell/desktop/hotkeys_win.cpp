// Keyboard through GetAsyncKeyState; controllers through XInput.
#include "desktop/hotkeys.h"

#include <windows.h>
#include <xinput.h>

#include <mutex>

namespace hotkeyplatform {

int vkForChar(char c) { return VkKeyScanA(c) & 0xFF; }

bool readKeyboard() { return true; }

bool keyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

std::int64_t foregroundWindow() {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(GetForegroundWindow()));
}

void threadEnd() {}

namespace {
using XInputGetStateFn = DWORD(WINAPI*)(DWORD, XINPUT_STATE*);
XInputGetStateFn loadXInput() {
  static XInputGetStateFn fn = [] {
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll"}) {
      if (HMODULE m = LoadLibraryW(name)) {
        if (auto f = reinterpret_cast<XInputGetStateFn>(
                reinterpret_cast<void*>(GetProcAddress(m, "XInputGetState")))) {
          return f;
        }
      }
    }
    return static_cast<XInputGetStateFn>(nullptr);
  }();
  return fn;
}
}  // namespace

void readSystemPads(PadSlots& pads) {
  for (auto& p : pads) p = PadState{};
  XInputGetStateFn get = loadXInput();
  if (!get) return;
  // Reading an empty slot is slow, so those are looked at again only every 1.2 s.
  static bool wasConnected[4] = {};
  static ULONGLONG lastFullScan = 0;
  const ULONGLONG now = GetTickCount64();
  const bool fullScan = lastFullScan == 0 || now - lastFullScan >= 1200;
  if (fullScan) lastFullScan = now;
  for (DWORD i = 0; i < 4; ++i) {
    if (!fullScan && !wasConnected[i]) continue;
    XINPUT_STATE st{};
    wasConnected[i] = get(i, &st) == ERROR_SUCCESS;
    if (!wasConnected[i]) continue;
    PadState& p = pads[i];
    p.connected = true;
    p.buttons = st.Gamepad.wButtons;
    p.leftTrigger = st.Gamepad.bLeftTrigger;
    p.rightTrigger = st.Gamepad.bRightTrigger;
    p.thumbLX = st.Gamepad.sThumbLX;
    p.thumbLY = st.Gamepad.sThumbLY;
    p.thumbRX = st.Gamepad.sThumbRX;
    p.thumbRY = st.Gamepad.sThumbRY;
  }
}

}  // namespace hotkeyplatform
