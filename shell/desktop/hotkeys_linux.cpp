// Keyboard through XQueryKeymap on the poll thread's own X connection;
// controllers through the evdev game pads of base/gamepad.h.
#include "desktop/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vxshell {

namespace {

// US layout: punctuation and the virtual-key code of the key that types it
// (shifted characters give the unshifted key, as the shift state is not kept).
struct CharKey {
  char c;
  int vk;
  KeySym sym;  // the key's unshifted symbol
};
constexpr CharKey kCharKeys[] = {
    {' ', 0x20, XK_space},      {';', 0xBA, XK_semicolon},   {':', 0xBA, XK_semicolon},
    {'=', 0xBB, XK_equal},      {',', 0xBC, XK_comma},       {'<', 0xBC, XK_comma},
    {'-', 0xBD, XK_minus},      {'_', 0xBD, XK_minus},       {'.', 0xBE, XK_period},
    {'>', 0xBE, XK_period},     {'/', 0xBF, XK_slash},       {'?', 0xBF, XK_slash},
    {'`', 0xC0, XK_grave},      {'~', 0xC0, XK_grave},       {'[', 0xDB, XK_bracketleft},
    {'{', 0xDB, XK_bracketleft}, {'\\', 0xDC, XK_backslash}, {'|', 0xDC, XK_backslash},
    {']', 0xDD, XK_bracketright}, {'}', 0xDD, XK_bracketright}, {'\'', 0xDE, XK_apostrophe},
    {'"', 0xDE, XK_apostrophe}, {'!', '1', XK_1},           {'@', '2', XK_2},
    {'#', '3', XK_3},           {'$', '4', XK_4},           {'%', '5', XK_5},
    {'^', '6', XK_6},           {'&', '7', XK_7},           {'*', '8', XK_8},
    {'(', '9', XK_9},           {')', '0', XK_0},
};

// The key symbols that count as the virtual key.
std::vector<KeySym> symsForVk(int vk) {
  if (vk >= 'A' && vk <= 'Z') return {static_cast<KeySym>(XK_a + (vk - 'A'))};
  if (vk >= '0' && vk <= '9') return {static_cast<KeySym>(XK_0 + (vk - '0'))};
  if (vk >= 112 && vk <= 135) return {static_cast<KeySym>(XK_F1 + (vk - 112))};
  switch (vk) {
    case kVkMenu: return {XK_Alt_L, XK_Alt_R};
    case kVkControl: return {XK_Control_L, XK_Control_R};
    case kVkShift: return {XK_Shift_L, XK_Shift_R};
    case 32: return {XK_space};
    case 9: return {XK_Tab};
    case 27: return {XK_Escape};
    case 36: return {XK_Home};
    case 35: return {XK_End};
    case 33: return {XK_Prior};
    case 34: return {XK_Next};
    default: break;
  }
  for (const auto& k : kCharKeys) {
    if (k.vk == vk && k.vk >= 0xBA) return {k.sym};
  }
  return {};
}

struct KeyboardThread {
  Display* display = nullptr;
  bool triedOpen = false;
  std::uint64_t lastOpenTry = 0;
  char keys[32] = {};
  ~KeyboardThread() {
    if (display) XCloseDisplay(display);
  }
};
thread_local KeyboardThread kb;

bool ensureDisplay() {
  if (kb.display) return true;
  const std::uint64_t now = tickMs();
  if (kb.triedOpen && now - kb.lastOpenTry < 2000) return false;
  kb.triedOpen = true;
  kb.lastOpenTry = now;
  kb.display = XOpenDisplay(nullptr);
  return kb.display != nullptr;
}

}  // namespace

namespace hotkeys_os {

int vkForChar(char c) {
  for (const auto& k : kCharKeys) {
    if (k.c == c) return k.vk;
  }
  return 255;
}

bool readKeyboard() {
  if (!ensureDisplay()) return false;
  // The server sends MappingNotify to every client: take it so that the key
  // codes follow a changed keyboard layout and the queue never grows.
  while (XPending(kb.display) > 0) {
    XEvent e;
    XNextEvent(kb.display, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
  }
  XQueryKeymap(kb.display, kb.keys);
  return true;
}

bool keyDown(int vk) {
  if (!kb.display) return false;
  for (KeySym sym : symsForVk(vk)) {
    const KeyCode code = XKeysymToKeycode(kb.display, sym);
    if (code != 0 && (kb.keys[code >> 3] & (1 << (code & 7)))) return true;
  }
  return false;
}

std::int64_t foregroundWindow() {
  if (!ensureDisplay()) return 0;
  const Atom active = XInternAtom(kb.display, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::int64_t result = 0;
  if (XGetWindowProperty(kb.display, DefaultRootWindow(kb.display), active, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    result = static_cast<std::int64_t>(*reinterpret_cast<Window*>(data));
  }
  if (data) XFree(data);
  return result;
}

void threadEnd() {
  if (kb.display) {
    XCloseDisplay(kb.display);
    kb.display = nullptr;
  }
  kb.triedOpen = false;
}

}  // namespace hotkeys_os

namespace hotkeys_os {

void readSystemPads(PadSlots& pads) {
  for (int i = 0; i < 4; ++i) readXInputSlot(i, pads[i]);
}

}  // namespace hotkeys_os

}  // namespace vxshell
