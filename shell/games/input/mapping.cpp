/*
 * Computes the virtual pad's report from a mapping and the current device inputs. Each report
 * starts empty and is filled in four passes: axes, buttons, axes acting as buttons, and buttons
 * acting as axes. Button bits are combined with OR, while sticks and triggers are overwritten, so
 * the last entry for a target wins and a held button beats an axis. Nothing is remembered between
 * two reports.
 */
#include "games/input/mapping.h"

#include <cmath>
#include <cstring>

namespace vxshell {

namespace {

struct ControlName {
  const char* name;
  std::int32_t id;
  // 0 for sticks, triggers and the D-pad as a whole, so that ORing it into the report changes
  // nothing.
  std::uint16_t bit;
};
constexpr ControlName kControls[] = {
    {"LX", kPadLX, 0},         {"LY", kPadLY, 0},         {"RX", kPadRX, 0},
    {"RY", kPadRY, 0},         {"LT", kPadLT, 0},         {"RT", kPadRT, 0},
    {"DPAD", kPadDpad, 0},     {"A", kPadA, 0x1000},      {"B", kPadB, 0x2000},
    {"X", kPadX, 0x4000},      {"Y", kPadY, 0x8000},      {"LB", kPadLB, 0x0100},
    {"RB", kPadRB, 0x0200},    {"BACK", kPadBack, 0x0020}, {"START", kPadStart, 0x0010},
    {"LS", kPadLS, 0x0040},    {"RS", kPadRS, 0x0080},    {"DPAD_UP", kPadDpadUp, 0x0001},
    {"DPAD_DOWN", kPadDpadDown, 0x0002}, {"DPAD_LEFT", kPadDpadLeft, 0x0004},
    {"DPAD_RIGHT", kPadDpadRight, 0x0008}, {"GUIDE", kPadGuide, 0x0400},
};

// D-pad bits of the eight hat directions, clockwise from north.
constexpr std::uint16_t kHatDirectionBits[8] = {0x1, 0x9, 0x8, 0xA, 0x2, 0x6, 0x4, 0x5};

std::int16_t stickValue(double r) {
  if (r < -1) return -32767;
  if (r > 1) return 32767;
  // Scales evenly to both sides, so -32768 never occurs, and cuts towards zero: 0.5 becomes 16383.
  return static_cast<std::int16_t>(r * 32767.0);
}

std::uint8_t triggerValue(double r) {
  if (r < 0) return 0;
  if (r > 1) return 255;
  return static_cast<std::uint8_t>(r * 255.0);
}

void store(PadReport& report, std::int32_t target, double r) {
  switch (target) {
    case kPadLX: report.thumbLX = stickValue(r); break;
    // The pad's Y axes run opposite to the mapped value: r = 1 is stored as -32767.
    case kPadLY: report.thumbLY = stickValue(-r); break;
    case kPadRX: report.thumbRX = stickValue(r); break;
    case kPadRY: report.thumbRY = stickValue(-r); break;
    case kPadLT: report.leftTrigger = triggerValue(r); break;
    case kPadRT: report.rightTrigger = triggerValue(r); break;
    default: break;
  }
}

// The entry's value: of its own device when it names one, else of the first
// device (in table order) that has the usage.
const double* lookUpValue(const InputState& state, const std::string& vid, const std::string& pid,
                          std::int32_t number) {
  if (!vid.empty()) {
    // Starts at the smallest key that vid and pid can have and stops at the first other device,
    // which relies on keys being sorted by vid, then pid. A named device without the usage gives
    // null, with no fallback to another one.
    for (auto it = state.values.lower_bound(InputKey{vid, pid, {}, INT32_MIN});
         it != state.values.end() && it->first.vid == vid && it->first.pid == pid; ++it) {
      if (it->first.number == number) return &it->second;
    }
    return nullptr;
  }
  for (const auto& [key, value] : state.values)
    if (key.number == number) return &value;
  return nullptr;
}

bool buttonHeld(const InputState& state, const std::string& vid, const std::string& pid, std::int32_t usage) {
  if (!vid.empty()) {
    for (auto it = state.pressed.lower_bound(InputKey{vid, pid, {}, INT32_MIN});
         it != state.pressed.end() && it->vid == vid && it->pid == pid; ++it) {
      if (it->number == usage) return true;
    }
    return false;
  }
  for (const InputKey& key : state.pressed)
    if (key.number == usage) return true;
  return false;
}

std::int32_t valueNumber(std::uint16_t page, std::uint16_t usage) {
  // The same packing as the keys in InputState: page 1, usage 0x30 is 0x00010030.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(page) << 16) | usage);
}

}  // namespace

std::int32_t padControlId(std::string_view name) {
  for (const ControlName& c : kControls)
    if (name == c.name) return c.id;
  return 0;
}

std::uint16_t padButtonBit(std::int32_t control) {
  for (const ControlName& c : kControls)
    if (c.id == control) return c.bit;
  return 0;
}

std::array<std::uint8_t, 12> padReportBytes(const PadReport& r) {
  std::array<std::uint8_t, 12> out{};
  // Low byte first whatever the host's byte order: 0x1000 is written as 00 10.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(0, r.buttons);
  out[2] = r.leftTrigger;
  out[3] = r.rightTrigger;
  put16(4, static_cast<std::uint16_t>(r.thumbLX));
  put16(6, static_cast<std::uint16_t>(r.thumbLY));
  put16(8, static_cast<std::uint16_t>(r.thumbRX));
  put16(10, static_cast<std::uint16_t>(r.thumbRY));
  return out;
}

PadReport buildPadReport(const InputMapping& mapping, const InputState& state) {
  PadReport report;
  for (const AxisMapping& a : mapping.axes) {
    const double* found = lookUpValue(state, a.vid, a.pid, valueNumber(a.usagePage, a.usage));
    // Without a reading the target keeps what an earlier entry stored, or zero.
    if (!found) continue;
    const double v = *found;
    if (a.target == kPadDpad) {
      // A hat value is a fraction of a full turn, and a negative one means centred. It is rounded
      // to the nearest eighth: 0.25 gives 2 (right), and 0.97 gives 8, which wraps to 0 (up).
      if (v >= 0) {
        const long long d = static_cast<long long>(std::floor(8.0 * v + 0.5));
        report.buttons |= kHatDirectionBits[((d % 8) + 8) % 8];
      }
      continue;
    }
    double u = v;
    // Scaled to the calibrated range first, then clamped, then inverted: with a range of 0.2 to
    // 0.8, a value of 0.35 becomes 0.25, or 0.75 inverted.
    if (a.hasRange) u = (u - a.min) / (a.max - a.min);
    if (u < 0) u = 0;
    if (u > 1) u = 1;
    if (a.invert) u = 1 - u;
    const double c = a.curve > 0 ? a.curve : 1;
    const double dz = a.deadzone;
    double r = 0;
    if (a.target == kPadLT || a.target == kPadRT) {
      // Triggers rest at 0. What lies beyond the deadzone is stretched to the full range: u 0.6,
      // deadzone 0.2 and curve 2 give (0.4 / 0.8)² = 0.25, stored as 63. A deadzone of 1 never
      // reaches the division.
      r = u <= dz ? 0 : std::pow((u - dz) / (1 - dz), c);
    } else {
      // Sticks rest at 0.5. The curve works on the distance from there and the sign is put back
      // afterwards, since pow of a negative base with a fractional exponent is not a number. u 0.2
      // gives s -0.6; with deadzone 0.2 and curve 1, r is -0.5.
      const double s = 2 * u - 1;
      const double m = std::fabs(s);
      if (m > dz) {
        r = std::pow((m - dz) / (1 - dz), c);
        if (s < 0) r = -r;
      }
    }
    store(report, a.target, r);
  }
  for (const ButtonMapping& b : mapping.buttons)
    if (buttonHeld(state, b.vid, b.pid, b.usage)) report.buttons |= padButtonBit(b.target);
  for (const AxisToButtonMapping& e : mapping.axisToButton) {
    const double* v = lookUpValue(state, e.vid, e.pid, valueNumber(e.usagePage, e.usage));
    // The threshold applies to the reading as it comes from the device, without range, inversion
    // or deadzone.
    if (v && *v >= e.threshold) report.buttons |= padButtonBit(e.target);
  }
  for (const ButtonToAxisMapping& e : mapping.buttonToAxis)
    if (buttonHeld(state, e.vid, e.pid, e.usage)) store(report, e.target, e.value);
  return report;
}

}  // namespace vxshell
