// The pad report that a profile makes of the devices' values.
#include <gtest/gtest.h>

#include "games/input/mapping.h"

namespace vxshell {
namespace {

// Checks the step from device values to one pad report, without devices or a driver. A control is
// keyed by its usage page in the upper 16 bits and its usage in the lower ones, so page 1 with
// usage 0x30 is 0x10030, while a button goes by its plain number. The helpers build an input state
// and an axis entry, buildPadReport combines them, and the whole report is compared, so a stray
// change in another field fails too. The last test pins the byte order of the report and the table
// of control names, numbers and bits.
constexpr std::int32_t kX = (1 << 16) | 0x30, kHat = (1 << 16) | 0x39;

// Puts all values on one fixed device. The entries made by axis() name no vendor or product, so
// they accept it.
InputState values(std::initializer_list<std::pair<std::int32_t, double>> v) {
  InputState s;
  for (const auto& [number, value] : v) s.values[InputKey{"046D", "C294", "/dev/hidraw0", number}] = value;
  return s;
}

AxisMapping axis(std::int32_t target, double deadzone = 0, double curve = 1) {
  AxisMapping a;
  a.usage = 0x30;
  a.target = target;
  a.deadzone = deadzone;
  a.curve = curve;
  return a;
}

TEST(PadMapping, AxesDeadZonesCurvesRangesAndHats) {
  // A range may run downwards: from 0.8 to 0.2 the value 0.5 lies half way, which is the stick's
  // centre, and 0.95 lies before the start and counts as 0.8.
  AxisMapping reversed = axis(kPadLX);
  reversed.hasRange = true;
  reversed.min = 0.8;
  reversed.max = 0.2;
  AxisMapping inverted = axis(kPadLX);
  inverted.invert = true;
  AxisMapping hat = axis(kPadDpad);
  hat.usage = 0x39;
  // A stick value v becomes 2v - 1 before the dead zone. With dead zone 0.2 and curve 2, 0.7 gives
  // 0.4, then (0.4 - 0.2) / 0.8 = 0.25, squared 0.0625, times 32767 and truncated 2047. A trigger
  // keeps 0 to 1: (0.55 - 0.1) / 0.9 = 0.5 gives 127. A hat counts eighths of a turn from north:
  // 0.625 is step 5, down and left, and 0.9375 is 7.5, which rounds to 8 and wraps to 0.
  const struct {
    const char* what;
    AxisMapping entry;
    std::int32_t number;
    double value;
    PadReport expected;
  } cases[] = {
      {"centred", axis(kPadLX), kX, 0.5, {}},
      {"full right", axis(kPadLX), kX, 1.0, {.thumbLX = 32767}},
      {"full left", axis(kPadLX), kX, 0.0, {.thumbLX = -32767}},
      {"Y up is positive", axis(kPadLY), kX, 1.0, {.thumbLY = -32767}},
      {"Y at its minimum", axis(kPadLY), kX, 0.0, {.thumbLY = 32767}},
      {"three quarters truncates", axis(kPadLX), kX, 0.75, {.thumbLX = 16383}},
      {"three quarters on Y", axis(kPadLY), kX, 0.75, {.thumbLY = -16383}},
      {"dead zone and curve", axis(kPadLX, 0.2, 2), kX, 0.7, {.thumbLX = 2047}},
      {"trigger inside its dead zone", axis(kPadLT, 0.1), kX, 0.1, {}},
      {"trigger half way", axis(kPadLT, 0.1), kX, 0.55, {.leftTrigger = 127}},
      {"trigger full", axis(kPadRT, 0.1), kX, 1.0, {.rightTrigger = 255}},
      {"curve 0 is linear", axis(kPadLX, 0, 0), kX, 0.75, {.thumbLX = 16383}},
      {"negative curve is linear", axis(kPadLX, 0, -3), kX, 0.75, {.thumbLX = 16383}},
      {"dead zone 1 silences", axis(kPadLX, 1), kX, 1.0, {}},
      {"reversed range start", reversed, kX, 0.8, {.thumbLX = -32767}},
      {"reversed range end", reversed, kX, 0.2, {.thumbLX = 32767}},
      {"reversed range middle", reversed, kX, 0.5, {}},
      {"value beyond the range clamps", reversed, kX, 0.95, {.thumbLX = -32767}},
      {"inverted", inverted, kX, 1.0, {.thumbLX = -32767}},
      {"hat east", hat, kHat, 0.25, {.buttons = 0x8}},
      {"hat south-west", hat, kHat, 0.625, {.buttons = 0x6}},
      {"hat wraps to north", hat, kHat, 0.9375, {.buttons = 0x1}},
      {"hat centred", hat, kHat, -1, {}},
      {"axis onto a button control", axis(kPadA), kX, 1.0, {}},
  };
  for (const auto& c : cases) {
    InputMapping m;
    m.axes.push_back(c.entry);
    EXPECT_EQ(buildPadReport(m, values({{c.number, c.value}})), c.expected) << c.what;
  }
}

TEST(PadMapping, SourcesCombineAndOverride) {
  // The second axis at 0.7 makes 0.4 of full deflection, so the expected LX tells which of the two
  // entries was used.
  InputState s = values({{kX, 1.0}, {(1 << 16) | 0x31, 0.7}});
  s.pressed.insert(InputKey{"046D", "C294", "/dev/hidraw0", 3});
  InputMapping m;
  m.axes = {axis(kPadLX), axis(kPadLX)};
  m.axes[1].usage = 0x31;  // the later entry on LX wins
  m.buttons = {{3, kPadA, "", ""}, {3, kPadLX, "", ""}, {4, kPadB, "", ""}};
  // The two thresholds sit at and just above the value 0.7, which shows that reaching the
  // threshold is enough.
  m.axisToButton = {{1, 0x31, 0.7, kPadX, "", ""}, {1, 0x31, 0.71, kPadY, "", ""}};
  PadReport r = buildPadReport(m, s);
  EXPECT_EQ(r.thumbLX, static_cast<std::int16_t>(0.4 * 32767));
  EXPECT_EQ(r.buttons, 0x1000 | 0x4000) << "A held, threshold 0.7 reached, 0.71 not";

  // Button 9 is not held, so its entry must not replace the -1.0 of button 3. The trigger gets 0.5
  // * 255 = 127.5, truncated to 127.
  m.buttonToAxis = {{3, kPadLX, -1.0, "", ""}, {9, kPadLX, 1.0, "", ""}, {3, kPadRT, 0.5, "", ""}};
  r = buildPadReport(m, s);
  EXPECT_EQ(r.thumbLX, -32767) << "a held button-to-axis entry overrides the axes";
  EXPECT_EQ(r.rightTrigger, 127);

  // Entries bound to a device that sends nothing leave the pad neutral.
  InputMapping other;
  other.axes = {axis(kPadLX)};
  other.axes[0].vid = "045E";
  other.axes[0].pid = "028E";
  other.buttons = {{3, kPadA, "045E", "028E"}};
  EXPECT_EQ(buildPadReport(other, s), PadReport{});
}

TEST(PadMapping, ReportBytesAndControlTable) {
  PadReport r{.buttons = 0xF00F, .leftTrigger = 0x12, .rightTrigger = 0xFF, .thumbLX = -32767, .thumbLY = 32767,
              .thumbRX = 1, .thumbRY = -2};
  // Words are little-endian and triggers take one byte each: 0xF00F becomes 0F F0, and -32767,
  // which is 0x8001, becomes 01 80.
  const std::array<std::uint8_t, 12> bytes = {0x0F, 0xF0, 0x12, 0xFF, 0x01, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFE, 0xFF};
  EXPECT_EQ(padReportBytes(r), bytes);

  // Axes, triggers and the combined DPAD control have bit 0, so using one as a button's target
  // sets nothing in the report.
  const struct {
    const char* name;
    std::int32_t id;
    std::uint16_t bit;
  } table[] = {{"LX", 1, 0},           {"LY", 2, 0},         {"RX", 3, 0},          {"RY", 4, 0},
               {"LT", 5, 0},           {"RT", 6, 0},         {"DPAD", 7, 0},        {"A", 8, 0x1000},
               {"B", 9, 0x2000},       {"X", 10, 0x4000},    {"Y", 11, 0x8000},     {"LB", 12, 0x0100},
               {"RB", 13, 0x0200},     {"BACK", 14, 0x0020}, {"START", 15, 0x0010}, {"LS", 16, 0x0040},
               {"RS", 17, 0x0080},     {"DPAD_UP", 18, 0x1}, {"DPAD_DOWN", 19, 0x2}, {"DPAD_LEFT", 20, 0x4},
               {"DPAD_RIGHT", 21, 0x8}, {"GUIDE", 22, 0x0400}};
  for (const auto& t : table) {
    EXPECT_EQ(padControlId(t.name), t.id) << t.name;
    EXPECT_EQ(padButtonBit(t.id), t.bit) << t.name;
  }
  // Names are matched with their case, and 0 means an unknown control, which is why the numbers
  // start at 1.
  EXPECT_EQ(padControlId("lx"), 0);
  EXPECT_EQ(padControlId(""), 0);
}

}  // namespace
}  // namespace vxshell
