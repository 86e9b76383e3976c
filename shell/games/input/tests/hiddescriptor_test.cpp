// Report descriptors of real wheels and pads (as the Linux kernel fixes them
// up) and crafted ones: their fields, and reports read through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "games/input/fixtures/crafted_descriptors.h"
#include "games/input/fixtures/kernel_descriptors.h"
#include "games/input/hiddescriptor.h"

namespace vxshell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed parse is recorded as a test failure and replaced by an empty description, so the caller
// never dereferences an empty optional. The parser's own error text becomes the failure message.
HidDescription parsed(std::span<const std::uint8_t> d) {
  std::string error;
  auto out = parseReportDescriptor(d, &error);
  EXPECT_TRUE(out) << error;
  return out ? *out : HidDescription{};
}

// One expected value field. bitPos and bitSize count in bits, so the fields need not begin or end
// on byte boundaries.
struct Value {
  std::uint16_t page, usage;
  std::int32_t min, max;
  std::uint32_t bitPos;
  std::uint16_t bitSize;
};

// Compares the fields in descriptor order. The size is asserted first because the loop indexes
// d.values without a check of its own; a mismatch ends this helper but not the calling test.
void expectValues(const HidDescription& d, std::initializer_list<Value> expected) {
  ASSERT_EQ(d.values.size(), expected.size());
  std::size_t i = 0;
  for (const Value& e : expected) {
    const HidValueCap& c = d.values[i++];
    SCOPED_TRACE(testing::Message() << "value " << std::hex << e.usage);
    EXPECT_EQ(c.usagePage, e.page);
    EXPECT_EQ(c.usageMin, e.usage);
    EXPECT_EQ(c.logicalMin, e.min);
    EXPECT_EQ(c.logicalMax, e.max);
    EXPECT_EQ(c.bitPos, e.bitPos);
    EXPECT_EQ(c.bitSize, e.bitSize);
  }
}

// Sorted and without duplicates, so the expected lists depend neither on the order of the fields
// nor on a usage being reported by more than one of them.
std::vector<std::uint16_t> held(const HidDescription& d, std::uint16_t page, const Bytes& report) {
  std::vector<std::uint16_t> out;
  hidHeldUsages(d, page, report, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads one field by its index in d.values, which must be in range. The start value is a marker: a
// read that claims success without writing anything would show up in the comparison.
std::uint32_t raw(const HidDescription& d, std::size_t cap, std::uint16_t usage, const Bytes& report) {
  std::uint32_t v = 0xDEADBEEF;
  EXPECT_TRUE(hidUsageValue(d.values[cap], usage, report, d.usesReportIds, v));
  return v;
}

TEST(HidDescriptor, KernelWheelDescriptors) {
  const HidDescription df = parsed(fixtures::kWheelDf);
  EXPECT_TRUE(isGameController(df));
  EXPECT_FALSE(df.usesReportIds);
  expectValues(df, {{1, 0x30, 0, 1023, 0, 10}, {1, 0x39, 0, 7, 32, 4}, {1, 0x31, 0, 255, 40, 8}, {1, 0x35, 0, 255, 48, 8}});
  ASSERT_EQ(df.buttons.size(), 3u);
  EXPECT_TRUE(df.buttons[0].isRange);
  EXPECT_EQ(df.buttons[0].usageMin, 1);
  EXPECT_EQ(df.buttons[0].usageMax, 12);
  EXPECT_EQ(df.buttons[1].usagePage, 0xFF00);

  // Wheel fully right, buttons 1 and 12, hat east, throttle released, brake full.
  const Bytes report = {0xFF, 0x07, 0x20, 0x00, 0x02, 0x00, 0xFF};
  // The wheel takes all of byte 0 and the low two bits of byte 1, which gives 1023. The remaining
  // bit of 0x07 is bit 10, button 1, and 0x20 in byte 2 is bit 21, button 12.
  EXPECT_EQ(raw(df, 0, 0x30, report), 1023u);
  EXPECT_EQ(raw(df, 1, 0x39, report), 2u);
  EXPECT_EQ(raw(df, 2, 0x31, report), 0u);
  EXPECT_EQ(raw(df, 3, 0x35, report), 255u);
  EXPECT_EQ(held(df, 9, report), (std::vector<std::uint16_t>{1, 12}));
  EXPECT_TRUE(held(df, 0xFF00, report).empty());

  const HidDescription dfp = parsed(fixtures::kWheelDfp);
  // Here the wheel has 14 bits instead of 10, which moves the hat from bit 32 to bit 28. Positions
  // must therefore come from the descriptor and can't be assumed per kind of device.
  expectValues(dfp, {{1, 0x30, 0, 16383, 0, 14}, {1, 0x39, 0, 7, 28, 4}, {1, 0x31, 0, 255, 40, 8}, {1, 0x35, 0, 255, 48, 8}});
  ASSERT_EQ(dfp.buttons.size(), 1u);
  EXPECT_EQ(dfp.buttons[0].usageMax, 14);

  const HidDescription momo = parsed(fixtures::kWheelMomo);
  // Value fields on the vendor page 0xFF00 are kept beside the axes, with their declared limits
  // even where these don't fill the field, as with 0..255 in 14 bits.
  expectValues(momo, {{1, 0x30, 0, 1023, 0, 10}, {0xFF00, 0x00, 0, 255, 18, 14}, {1, 0x31, 0, 255, 32, 8},
                      {1, 0x32, 0, 255, 40, 8}, {0xFF00, 0x01, 0, 255, 48, 8}});
  ASSERT_EQ(momo.buttons.size(), 1u);
}

TEST(HidDescriptor, KernelPadDescriptorWithAUsageList) {
  const HidDescription pad = parsed(fixtures::kPad0902);
  EXPECT_TRUE(isGameController(pad));
  expectValues(pad, {{1, 0x39, 0, 7, 16, 4},
                     {1, 0x30, 0, 255, 24, 8},
                     {1, 0x31, 0, 255, 32, 8},
                     {1, 0x33, 0, 255, 40, 8},
                     {1, 0x34, 0, 255, 48, 8},
                     {1, 0x32, 0, 255, 136, 8},
                     {1, 0x35, 0, 255, 144, 8},
                     {0xFF00, 0x2621, 0, 255, 216, 8}});
  EXPECT_EQ(pad.buttons.size(), 13u) << "one field per listed usage";

  Bytes report(35, 0);
  // The usages are listed one by one and not as a range, so a bit's position does not give the
  // button number: bit 1 is button 1 here, while bit 12 is button 13.
  report[0] = 0x02;  // second listed usage: button 1
  report[1] = 0x10;  // thirteenth: button 13
  report[2] = 0x08;  // hat outside 0..7: centred
  report[3] = 0x00;
  report[4] = 0xFF;
  report[5] = 0x80;
  report[17] = 0xFF;
  EXPECT_EQ(held(pad, 9, report), (std::vector<std::uint16_t>{1, 13}));
  // The raw value is returned even though 8 lies outside the logical range 0..7. Treating it as
  // centred is left to the caller.
  EXPECT_EQ(raw(pad, 0, 0x39, report), 8u);
  EXPECT_EQ(raw(pad, 1, 0x30, report), 0u);
  EXPECT_EQ(raw(pad, 2, 0x31, report), 255u);
  EXPECT_EQ(raw(pad, 3, 0x33, report), 128u);
  EXPECT_EQ(raw(pad, 5, 0x32, report), 255u);
  std::uint32_t v = 0;
  // The field begins at bit 216 and 20 bytes hold 160 bits, so the read must refuse and not run
  // past the end of the report.
  EXPECT_FALSE(hidUsageValue(pad.values[7], 0x2621, Bytes(20, 0), false, v)) << "a report too short for the field";
}

TEST(HidDescriptor, ReportIdsArraysAndPushPop) {
  const HidDescription two = parsed(fixtures::kTwoReports);
  EXPECT_TRUE(two.usesReportIds);
  ASSERT_EQ(two.values.size(), 3u);
  EXPECT_EQ(two.values[1].logicalMin, -32768);
  EXPECT_EQ(two.values[1].logicalMax, 32767);
  // The first byte is the report id and selects the fields that apply. In r2 the value 0x05 has
  // bits 0 and 2 set, which read as buttons 5 and 7, so this report's buttons are numbered from 5.
  const Bytes r1 = {0x01, 0x02, 0x01}, r2 = {0x02, 0x05, 0xFF, 0xFF, 0x05};
  std::uint32_t v = 0;
  EXPECT_TRUE(hidUsageValue(two.values[0], 0x39, r1, true, v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(hidUsageValue(two.values[1], 0x30, r1, true, v)) << "a field of another report";
  EXPECT_TRUE(hidUsageValue(two.values[1], 0x30, r2, true, v));
  EXPECT_EQ(v, 0xFFFFu) << "raw bits, not sign-extended";
  EXPECT_EQ(held(two, 9, r1), (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(held(two, 9, r2), (std::vector<std::uint16_t>{5, 7}));

  const HidDescription arr = parsed(fixtures::kArrayButtons);
  ASSERT_EQ(arr.values.size(), 2u);
  EXPECT_EQ(arr.values[0].usagePage, 2);
  EXPECT_EQ(arr.values[0].usageMin, 0xBB);
  EXPECT_EQ(arr.values[1].usagePage, 1) << "Pop restored the page";
  EXPECT_EQ(arr.values[1].usageMin, 0x32);
  ASSERT_EQ(arr.buttons.size(), 1u);
  EXPECT_TRUE(arr.buttons[0].isArray);
  // In an array field each byte holds the number of a pressed button, not one bit per button. So
  // 0x03 means button 3, where a bit field would have meant buttons 1 and 2.
  EXPECT_EQ(held(arr, 9, Bytes{0x10, 0x20, 0x03, 0x08}), (std::vector<std::uint16_t>{3, 8}));
  EXPECT_EQ(held(arr, 9, Bytes{0x10, 0x20, 0x00, 0x09}), (std::vector<std::uint16_t>{})) << "outside 1..8: none";
}

TEST(HidDescriptor, RefusesBrokenAndOversizedDescriptors) {
  const struct {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"item cut off", {0x05, 0x01, 0x26, 0xFF}},
      {"long item cut off", {0xFE, 0x10, 0x00, 0x01}},
      {"pop without push", {0xB4}},
      {"end without collection", {0xC0}},
      {"collection left open", {0x09, 0x04, 0xA1, 0x01}},
      {"report id 0", {0x85, 0x00}},
      {"report of a million bits", {0x75, 0x20, 0x97, 0x00, 0x00, 0x01, 0x00, 0x09, 0x30, 0x81, 0x02}},
  };
  for (const auto& c : bad) {
    // Declared inside the loop so that a message from one case can't make the next one pass the
    // check for a non-empty error.
    std::string error;
    EXPECT_FALSE(parseReportDescriptor(c.bytes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  Bytes deep;
  // Nesting and pushes take up room in the parser, so input that piles up either one has to be
  // refused. Both calls also leave out the optional error pointer.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0xA1, 0x00});
  EXPECT_FALSE(parseReportDescriptor(deep));
  Bytes pushes(20, 0xA4);
  EXPECT_FALSE(parseReportDescriptor(pushes));
  EXPECT_TRUE(parseReportDescriptor(Bytes{})) << "an empty descriptor describes nothing";
  EXPECT_FALSE(isGameController(*parseReportDescriptor(Bytes{})));
  // A long item is skipped; a 33-bit value field is stepped over.
  const auto skipped = parseReportDescriptor(Bytes{0xFE, 0x01, 0x00, 0xAA, 0x05, 0x01, 0x09, 0x30, 0x75, 0x21, 0x95, 0x01, 0x81, 0x02});
  // Values are handed out as 32-bit numbers, so a 33-bit field has no place in the list. It is
  // left out without making the rest of the descriptor invalid.
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->values.empty());
}

}  // namespace
}  // namespace vxshell
