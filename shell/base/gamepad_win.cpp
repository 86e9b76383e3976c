/*
 * Reads controllers through whichever XInput library the system has, looked up at run time so that
 * the program has no load-time dependency on one; readXInputSlot then copies a slot's state field
 * by field.
 */
#include "base/gamepad.h"

#include <windows.h>
#include <xinput.h>

#include <initializer_list>

namespace vxshell {

namespace {
using XInputGetStateFn = DWORD(WINAPI*)(DWORD, XINPUT_STATE*);
XInputGetStateFn loadXInput() {
  // The static runs the search once, even with several threads, and remembers a failure too. The
  // library is never unloaded, since the pointer leads into it.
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

bool readXInputSlot(int slot, PadState& out) {
  const XInputGetStateFn get = loadXInput();
  if (!get || slot < 0 || slot > 3) return false;
  XINPUT_STATE st{};
  // On failure out keeps its old content, so callers must check the result.
  if (get(static_cast<DWORD>(slot), &st) != ERROR_SUCCESS) return false;
  out.connected = true;
  out.buttons = st.Gamepad.wButtons;
  out.leftTrigger = st.Gamepad.bLeftTrigger;
  out.rightTrigger = st.Gamepad.bRightTrigger;
  out.thumbLX = st.Gamepad.sThumbLX;
  out.thumbLY = st.Gamepad.sThumbLY;
  out.thumbRX = st.Gamepad.sThumbRX;
  out.thumbRY = st.Gamepad.sThumbRY;
  return true;
}

int padSlotOfDevice(const std::string&) { return -1; }

}  // namespace vxshell
