// The evdev game pads: devices in /dev/input that have BTN_GAMEPAD, at most
// four, read in the XInput layout.
#include "base/gamepad.h"
#include "base/gamepad_evdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vxshell {

namespace {

// The guide button is missing here because readPad adds it itself, so evdevPadButtons does not
// list it either. The span it returns stays valid, as the table has static storage.
constexpr EvdevPadButton kButtons[] = {
    {BTN_SOUTH, 0x1000},  {BTN_EAST, 0x2000},   {BTN_X, 0x4000},          {BTN_Y, 0x8000},
    {BTN_TL, 0x0100},     {BTN_TR, 0x0200},     {BTN_SELECT, 0x0020},     {BTN_START, 0x0010},
    {BTN_THUMBL, 0x0040}, {BTN_THUMBR, 0x0080}, {BTN_DPAD_UP, 0x0001},    {BTN_DPAD_DOWN, 0x0002},
    {BTN_DPAD_LEFT, 0x0004}, {BTN_DPAD_RIGHT, 0x0008}};

// With 64-bit longs, bit 304 is bit 48 of word 4.
bool testBit(const unsigned long* bits, int bit) {
  constexpr int kBitsPerLong = sizeof(unsigned long) * 8;
  return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

// The descriptor is not closed on destruction; rescanPads closes it before it clears the list.
struct EvdevPad {
  int fd = -1;
  std::string path;
};

// Shared by both public functions, which hold the mutex for their whole run. A pad's index in the
// list is its slot number.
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

// Closes and reopens everything, so earlier descriptors become invalid and slots can shift: when
// the pad in slot 0 is gone, the one in slot 1 moves to 0. The caller holds the mutex.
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
  // readdir gives no useful order, and comparing as text would put "event10" before "event2", so
  // the number after "event" decides.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
  });
  for (const auto& n : names) {
    if (evdev.pads.size() >= 4) break;
    const std::string path = "/dev/input/" + n;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Nodes that this user may not open are passed over without an error.
    if (fd < 0) continue;
    if (!isGamepad(fd)) {
      close(fd);
      continue;
    }
    evdev.pads.push_back({fd, path});
  }
}

// Looks again every 2 s, and at once after a pad went away (caller holds the mutex).
void refreshPads(bool force) {
  const std::uint64_t now = tickMs();
  if (force || !evdev.scanned || now - evdev.lastScan >= 2000) {
    evdev.scanned = true;
    evdev.lastScan = now;
    rescanPads();
  }
}

// Maps lo..hi linearly onto outLo..outHi after clamping: 128 in 0..255 becomes -32768 + 128 *
// 65535 / 255 = 128 for a stick. The product is 64-bit because an axis with a 16-bit range would
// overflow an int. An empty range gives 0.
int scaled(int value, int lo, int hi, int outLo, int outHi) {
  if (hi <= lo) return 0;
  const long long v = std::clamp(value, lo, hi);
  return static_cast<int>(outLo + (v - lo) * (static_cast<long long>(outHi) - outLo) / (hi - lo));
}

bool readAbs(int fd, int code, input_absinfo& info) { return ioctl(fd, EVIOCGABS(code), &info) >= 0; }

// Asks the kernel for the current state instead of reading queued events. Only a failed key query
// makes it return false; an axis that the pad lacks stays at 0.
bool readPad(int fd, PadState& out) {
  unsigned long keys[(KEY_MAX + 1) / (sizeof(unsigned long) * 8) + 1] = {};
  if (ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) < 0) return false;
  out = PadState{};
  out.connected = true;
  for (const auto& m : kButtons) {
    if (testBit(keys, m.code)) out.buttons |= m.bit;
  }
  if (testBit(keys, BTN_MODE)) out.buttons |= 0x0400;
  // Some pads report the D-pad as a hat axis instead of buttons; both end in the same bits, so
  // either kind works.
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
    // The extra -1 swaps the ends exactly, -32768 to 32767 and back; plain negation would give
    // 32768, which does not fit.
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

std::span<const EvdevPadButton> evdevPadButtons() { return kButtons; }

bool readXInputSlot(int slot, PadState& out) {
  out = PadState{};
  if (slot < 0 || slot > 3) return false;
  std::lock_guard<std::mutex> lock(evdev.mutex);
  refreshPads(false);
  if (static_cast<std::size_t>(slot) >= evdev.pads.size()) return false;
  if (readPad(evdev.pads[static_cast<std::size_t>(slot)].fd, out)) return true;
  out = PadState{};
  // The dead descriptor stays in the list until the next call rescans and closes it.
  evdev.scanned = false;  // a device went away: look again next time
  return false;
}

int padSlotOfDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(evdev.mutex);
  // Forced, so that the answer matches the devices present now; it can go stale at a later rescan.
  // The path is compared as text, so a symbolic link to the node does not match.
  refreshPads(true);
  for (std::size_t i = 0; i < evdev.pads.size(); ++i)
    if (evdev.pads[i].path == path) return static_cast<int>(i);
  return -1;
}

}  // namespace vxshell
