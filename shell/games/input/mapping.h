// The virtual pad's report and how a profile makes it from the devices'
// current values: dead zones, curves, ranges, inversion, hat to d-pad, and the
// cross-maps between buttons and axes. Pure code; the bridge feeds it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// The controls of the virtual pad as profiles name them ("target").
enum PadControl : std::int32_t {
  kPadNone = 0, kPadLX = 1, kPadLY = 2, kPadRX = 3, kPadRY = 4, kPadLT = 5, kPadRT = 6, kPadDpad = 7,
  kPadA = 8, kPadB = 9, kPadX = 10, kPadY = 11, kPadLB = 12, kPadRB = 13, kPadBack = 14, kPadStart = 15,
  kPadLS = 16, kPadRS = 17, kPadDpadUp = 18, kPadDpadDown = 19, kPadDpadLeft = 20, kPadDpadRight = 21,
  kPadGuide = 22,
};
// The control of a name, exact and case-sensitive; 0 for an unknown name.
std::int32_t padControlId(std::string_view name);
// The pad's button bit of a button control (8 to 22); 0 for every other.
std::uint16_t padButtonBit(std::int32_t control);

struct AxisMapping {
  std::uint16_t usagePage = 1, usage = 0;
  std::int32_t target = 0;
  double deadzone = 0, curve = 1;
  bool invert = false;
  double min = 0, max = 1;
  bool hasRange = false;
  std::string vid, pid;
};
struct ButtonMapping {
  std::uint16_t usage = 0;
  std::int32_t target = 0;
  std::string vid, pid;
};
struct AxisToButtonMapping {
  std::uint16_t usagePage = 1, usage = 0;
  double threshold = 0.7;
  std::int32_t target = 0;
  std::string vid, pid;
};
struct ButtonToAxisMapping {
  std::uint16_t usage = 0;
  std::int32_t target = 0;
  double value = 1.0;
  std::string vid, pid;
};
// One parsed profile: the source device (both empty: any device) and its entries.
struct InputMapping {
  std::string vid, pid;
  std::vector<AxisMapping> axes;
  std::vector<ButtonMapping> buttons;
  std::vector<AxisToButtonMapping> axisToButton;
  std::vector<ButtonToAxisMapping> buttonToAxis;
};

// The virtual pad's report in the XInput gamepad layout: button bits, two
// triggers 0..255, four sticks -32767..32767 with Y positive up.
struct PadReport {
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0, rightTrigger = 0;
  std::int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
  bool operator==(const PadReport&) const = default;
};
static_assert(sizeof(PadReport) == 12, "the pad report is the 12-byte gamepad layout");
// The report's 12 bytes, little-endian, as the pad driver takes them.
std::array<std::uint8_t, 12> padReportBytes(const PadReport& report);

// One input of one device: a value (number = usage page << 16 | usage) or a
// button (number = the button usage). A device is its ids and its path, so two
// devices of one model keep apart.
struct InputKey {
  std::string vid, pid, device;
  std::int32_t number = 0;
  auto operator<=>(const InputKey&) const = default;
};
// The current inputs of every device: normalised values and held buttons.
struct InputState {
  std::map<InputKey, double> values;
  std::set<InputKey> pressed;
};

// The pad report of the mapping over the current inputs.
PadReport buildPadReport(const InputMapping& mapping, const InputState& state);

}  // namespace vxshell
