// Keyboard through XQueryKeymap on the poll thread's own X connection;
// controllers through the evdev gamepads in /dev/input.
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

// ---- evdev gamepads ----
namespace {

bool testBit(const unsigned long* bits, int bit) {
  constexpr int kBitsPerLong = sizeof(unsigned long) * 8;
  return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

struct EvdevPad {
  int fd = -1;
  std::string path;
};

struct EvdevState {
  std::vector<EvdevPad> pads;  // at most four, in device order
  std::uint64_t lastScan = 0;
  bool scanned = false;
  std::mutex mutex;
} evdev;

bool isGamepad(int fd) {
  unsigned long keyBits[(KEY_MAX + 1) / (sizeof(unsigned long) * 8) + 1] = {};
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keyBits)), keyBits) < 0) return false;
  return testBit(keyBits, BTN_GAMEPAD);
}

void rescanPads() {
  for (auto& p : evdev.pads) close(p.fd);
  evdev.pads.clear();
  DIR* dir = opendir("/dev/input");
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "event", 5) == 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
  });
  for (const auto& n : names) {
    if (evdev.pads.size() >= 4) break;
    const std::string path = "/dev/input/" + n;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (!isGamepad(fd)) {
      close(fd);
      continue;
    }
    evdev.pads.push_back({fd, path});
  }
}

int scaled(int value, int lo, int hi, int outLo, int outHi) {
  if (hi <= lo) return 0;
  const long long v = std::clamp(value, lo, hi);
  return static_cast<int>(outLo + (v - lo) * (static_cast<long long>(outHi) - outLo) / (hi - lo));
}

bool readAbs(int fd, int code, input_absinfo& info) { return ioctl(fd, EVIOCGABS(code), &info) >= 0; }

bool readPad(int fd, PadState& out) {
  unsigned long keys[(KEY_MAX + 1) / (sizeof(unsigned long) * 8) + 1] = {};
  if (ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) < 0) return false;
  out = PadState{};
  out.connected = true;
  struct { int code; std::uint16_t bit; } map[] = {
      {BTN_SOUTH, 0x1000}, {BTN_EAST, 0x2000}, {BTN_X, 0x4000},      {BTN_Y, 0x8000},
      {BTN_TL, 0x0100},    {BTN_TR, 0x0200},   {BTN_SELECT, 0x0020}, {BTN_START, 0x0010},
      {BTN_THUMBL, 0x0040}, {BTN_THUMBR, 0x0080}, {BTN_DPAD_UP, 0x0001}, {BTN_DPAD_DOWN, 0x0002},
      {BTN_DPAD_LEFT, 0x0004}, {BTN_DPAD_RIGHT, 0x0008}};
  for (const auto& m : map) {
    if (testBit(keys, m.code)) out.buttons |= m.bit;
  }
  input_absinfo a{};
  if (readAbs(fd, ABS_HAT0X, a)) {
    if (a.value < 0) out.buttons |= 0x0004;
    if (a.value > 0) out.buttons |= 0x0008;
  }
  if (readAbs(fd, ABS_HAT0Y, a)) {
    if (a.value < 0) out.buttons |= 0x0001;
    if (a.value > 0) out.buttons |= 0x0002;
  }
  auto stick = [&](int code, bool invert) -> std::int16_t {
    input_absinfo i{};
    if (!readAbs(fd, code, i)) return 0;
    int v = scaled(i.value, i.minimum, i.maximum, -32768, 32767);
    if (invert) v = -v - 1;  // evdev y grows downwards, XInput y upwards
    return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
  };
  out.thumbLX = stick(ABS_X, false);
  out.thumbLY = stick(ABS_Y, true);
  out.thumbRX = stick(ABS_RX, false);
  out.thumbRY = stick(ABS_RY, true);
  auto trigger = [&](int code) -> std::uint8_t {
    input_absinfo i{};
    if (!readAbs(fd, code, i)) return 0;
    return static_cast<std::uint8_t>(scaled(i.value, i.minimum, i.maximum, 0, 255));
  };
  out.leftTrigger = trigger(ABS_Z);
  out.rightTrigger = trigger(ABS_RZ);
  return true;
}

}  // namespace

namespace hotkeys_os {

void readSystemPads(PadSlots& pads) {
  for (auto& p : pads) p = PadState{};
  std::lock_guard<std::mutex> lock(evdev.mutex);
  const std::uint64_t now = tickMs();
  if (!evdev.scanned || now - evdev.lastScan >= 2000) {
    evdev.scanned = true;
    evdev.lastScan = now;
    rescanPads();
  }
  bool lost = false;
  for (std::size_t i = 0; i < evdev.pads.size() && i < 4; ++i) {
    if (!readPad(evdev.pads[i].fd, pads[i])) {
      pads[i] = PadState{};
      lost = true;
    }
  }
  if (lost) evdev.scanned = false;  // a device went away: look again next step
}

}  // namespace hotkeys_os

}  // namespace vxshell
