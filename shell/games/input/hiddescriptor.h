// HID report descriptors and input reports without the operating system's
// HID parser: the descriptor's input fields as value and button capabilities,
// and reading a report's values and held buttons through them. Descriptors and
// reports come from devices and are treated as hostile: every read is bounds-
// checked, and sizes, nesting and counts are limited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vxshell {

// One input field that carries values: a single usage, or a usage range whose
// n-th usage is the field's n-th element.
struct HidValueCap {
  std::uint8_t reportId = 0;
  std::uint16_t usagePage = 0;
  bool isRange = false;
  std::uint16_t usageMin = 0, usageMax = 0;
  std::int32_t logicalMin = 0, logicalMax = 0;
  std::uint32_t bitPos = 0;  // of the first element, after the report id byte
  std::uint16_t bitSize = 0, count = 0;
};

// One input field of buttons: a bitmap (element i held is usage usageMin + i
// of a range, or the single usage) or an array of held usages.
struct HidButtonCap {
  std::uint8_t reportId = 0;
  std::uint16_t usagePage = 0;
  bool isRange = false, isArray = false;
  std::uint16_t usageMin = 0, usageMax = 0;
  std::vector<std::uint16_t> arrayUsages;  // an array's usage list (no range)
  std::int32_t logicalMin = 0, logicalMax = 0;
  std::uint32_t bitPos = 0;
  std::uint16_t bitSize = 0, count = 0;
};

struct HidDescription {
  // Usage page and usage of each top-level (application) collection.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> collections;
  std::vector<HidValueCap> values;
  std::vector<HidButtonCap> buttons;
  bool usesReportIds = false;
};

// The descriptor's input capabilities; nothing (and the reason) for a
// descriptor that is cut off, nests or counts beyond the limits, or whose
// reports would exceed 4,096 bytes.
std::optional<HidDescription> parseReportDescriptor(std::span<const std::uint8_t> descriptor,
                                                    std::string* error = nullptr);

// True for a descriptor with a joystick, game pad or multi-axis collection.
bool isGameController(const HidDescription& d);

// The raw bits of the element of `usage` in the report (zero-extended, as the
// system's HID parser gives them); false when the report's id is another or
// the report is too short.
bool hidUsageValue(const HidValueCap& cap, std::uint16_t usage, std::span<const std::uint8_t> report,
                   bool usesReportIds, std::uint32_t& raw);
// The held button usages of one usage page in the report, appended to out.
void hidHeldUsages(const HidDescription& d, std::uint16_t usagePage, std::span<const std::uint8_t> report,
                   std::vector<std::uint16_t>& out);

}  // namespace vxshell
