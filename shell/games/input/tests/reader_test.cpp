// Reports of devices decoded into the bridge's tables: normalised values,
// held buttons per report, two devices of one model, removal.
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "games/input/bridge.h"
#include "games/input/capture.h"
#include "games/input/fixtures/crafted_descriptors.h"
#include "games/input/fixtures/kernel_descriptors.h"
#include "games/input/fixtures/recording_pad.h"
#include "games/input/reader.h"

namespace vxshell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds raw HID reports into the reader and checks the shared input tables and the reports that
// come out at the recording pad. This helper builds a device from a report descriptor, and its
// path tells two devices of one model apart. A report passes through handleHidReport into
// inputState, and with a running bridge on to the pad; handleHidRemoval takes the device's entries
// out again. The tables are global and guarded by bridgeProfileMutex, so the helpers lock it for
// each look, and the fixture empties them before each test.
HidDevice device(std::span<const std::uint8_t> descriptor, const std::string& path, const std::string& vid = "046D",
                 const std::string& pid = "C294") {
  HidDevice d;
  d.path = path;
  d.vid = vid;
  d.pid = pid;
  d.caps = *parseReportDescriptor(descriptor);
  return d;
}

// Returns -99 for a missing entry, which no normalised value can equal: axes lie in 0 to 1 and a
// centred hat is -1.
double valueOf(const HidDevice& d, std::uint16_t page, std::uint16_t usage) {
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  const auto it = inputState.values.find(InputKey{d.vid, d.pid, d.path, static_cast<std::int32_t>((page << 16) | usage)});
  return it == inputState.values.end() ? -99 : it->second;
}

// Selects by path alone, because twins share their vendor and product ids.
std::set<std::int32_t> heldBy(const HidDevice& d) {
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  std::set<std::int32_t> out;
  for (const InputKey& k : inputState.pressed)
    if (k.device == d.path) out.insert(k.number);
  return out;
}

// Gives each test a recording driver and empty global tables, and afterwards switches off whatever
// could still use them.
class Reader : public testing::Test {
 protected:
  void SetUp() override {
    setVirtualPadDriver(std::make_unique<fixtures::RecordingPad>(pad));
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    inputState = InputState{};
    activeMapping = InputMapping{};
  }
  void TearDown() override {
    setInputMonitor(false);
    setInputCapture(false);
    // The thread stops before the driver goes, and the driver goes before pad, the record it
    // writes into, is destroyed with the fixture.
    stopInputThread();
    setVirtualPadDriver(nullptr);
  }
  fixtures::PadRecord pad;
};

TEST(HidValues, Normalisation) {
  // A hat divides by its number of positions, so 2 of 8 is 0.25, and a raw value outside its range
  // means centred, -1. An axis divides by max - min: 0xFFFF in a signed 16 bit field is -1, and
  // (-1 + 32768) / 65535 gives the expected fraction. An axis whose range is empty or reversed
  // yields 0 instead of a division by zero.
  const struct {
    const char* what;
    std::uint16_t page, usage;
    std::int32_t min, max, raw;
    double expected;
  } cases[] = {
      {"8-way hat east", 1, 0x39, 0, 7, 2, 0.25},
      {"8-way hat null", 1, 0x39, 0, 7, 8, -1},
      {"hat 1..8 north", 1, 0x39, 1, 8, 1, 0},
      {"hat below its range", 1, 0x39, 1, 8, 0, -1},
      {"4-way hat east", 1, 0x39, 0, 3, 1, 0.25},
      {"one-position hat", 1, 0x39, 0, 0, 0, -1},
      {"signed 16 bit reported unsigned", 1, 0x30, -32768, 32767, 0xFFFF, 32767.0 / 65535.0},
      {"signed 16 bit zero", 1, 0x30, -32768, 32767, 0, 32768.0 / 65535.0},
      {"unsigned 10 bit full", 1, 0x30, 0, 1023, 1023, 1},
      {"above the range clamps", 1, 0x30, 0, 255, 300, 1},
      {"empty range", 1, 0x31, 5, 5, 5, 0},
      {"reversed range", 1, 0x31, 10, 0, 5, 0},
      {"hat usage on another page is an axis", 2, 0x39, 0, 7, 7, 1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(normalizeHidValue(c.page, c.usage, c.min, c.max, c.raw), c.expected) << c.what;
}

TEST_F(Reader, WheelReportFillsTheTablesAndFeedsThePad) {
  HidDevice wheel = device(fixtures::kWheelDf, "/dev/hidraw3");
  // The ids are written in lower case here and in upper case on the device, so the match depends
  // on the conversion done while parsing the profile.
  ASSERT_TRUE(*startInputBridge(nlohmann::json{{"device", {{"vid", "046d"}, {"pid", "c294"}}},
                                               {"axes", {{{"usage", 0x30}, {"target", "LX"}},
                                                         {{"usage", 0x35}, {"target", "RT"}},
                                                         {{"usage", 0x39}, {"target", "DPAD"}}}},
                                               {"buttons", {{{"usage", 12}, {"target", "START"}}}}},
                                "manuell", false));
  // Discards what starting the bridge may have sent, so that the count below covers this one
  // device report.
  pad.takeReports();
  handleHidReport(wheel, Bytes{0xFF, 0x07, 0x20, 0x00, 0x02, 0x00, 0xFF});
  EXPECT_DOUBLE_EQ(valueOf(wheel, 1, 0x30), 1.0);
  EXPECT_DOUBLE_EQ(valueOf(wheel, 1, 0x39), 0.25);
  EXPECT_DOUBLE_EQ(valueOf(wheel, 1, 0x31), 0.0);
  EXPECT_EQ(heldBy(wheel), (std::set<std::int32_t>{1, 12}));
  const auto reports = pad.takeReports();
  ASSERT_EQ(reports.size(), 1u);
  // The hat value 0.25 is east and becomes the d-pad bit 0x8, next to 0x0010 for START, and both
  // full axes reach their maximum.
  EXPECT_EQ(reports[0], (PadReport{.buttons = 0x0010 | 0x8, .rightTrigger = 255, .thumbLX = 32767}));

  // Removal: the device's inputs go, the pad is fed neutral values.
  handleHidRemoval(wheel);
  EXPECT_EQ(valueOf(wheel, 1, 0x30), -99);
  EXPECT_TRUE(heldBy(wheel).empty());
  EXPECT_EQ(pad.takeReports(), (std::vector<PadReport>{PadReport{}}));
  stopInputBridge("manuell");
}

TEST_F(Reader, TwoDevicesOfOneModelKeepTheirOwnState) {
  HidDevice left = device(fixtures::kPad0902, "/dev/hidraw1", "146B", "0902");
  HidDevice right = device(fixtures::kPad0902, "/dev/hidraw2", "146B", "0902");
  // The two reports differ in byte 0, the button, and byte 3, the X axis. Sending the idle one
  // second would clear the left device's state if the tables were keyed by model.
  Bytes press(35, 0), idle(35, 0);
  press[0] = 0x02;  // button 1
  press[2] = idle[2] = 0x08;
  press[3] = 0xFF;
  handleHidReport(left, press);
  handleHidReport(right, idle);
  EXPECT_EQ(heldBy(left), (std::set<std::int32_t>{1})) << "the twin's report does not release it";
  EXPECT_TRUE(heldBy(right).empty());
  EXPECT_DOUBLE_EQ(valueOf(left, 1, 0x30), 1.0);
  EXPECT_DOUBLE_EQ(valueOf(right, 1, 0x30), 0.0);
  handleHidRemoval(right);
  EXPECT_EQ(heldBy(left), (std::set<std::int32_t>{1})) << "removing the twin keeps this one";
  EXPECT_DOUBLE_EQ(valueOf(left, 1, 0x30), 1.0);
  handleHidRemoval(left);
}

TEST_F(Reader, ReportIdsRefillOnlyTheirOwnButtons) {
  HidDevice d = device(fixtures::kTwoReports, "/dev/hidraw5", "1234", "ABCD");
  // The first byte is the report id. Report 1 carries button 2 and the hat at position 1 of 4,
  // report 2 carries button 5 and the axes.
  handleHidReport(d, Bytes{0x01, 0x02, 0x01});
  handleHidReport(d, Bytes{0x02, 0x01, 0xFF, 0xFF, 0x05});
  EXPECT_EQ(heldBy(d), (std::set<std::int32_t>{2, 5}));
  EXPECT_DOUBLE_EQ(valueOf(d, 1, 0x39), 0.25) << "4-way hat east";
  EXPECT_DOUBLE_EQ(valueOf(d, 1, 0x30), 32767.0 / 65535.0);
  EXPECT_DOUBLE_EQ(valueOf(d, 1, 0x31), 0.0);
  // Report 2 comes without its button, so 5 is released. Button 2 and the hat belong to report 1
  // and must not be touched.
  handleHidReport(d, Bytes{0x02, 0x00, 0x00, 0x00, 0x05});
  EXPECT_EQ(heldBy(d), (std::set<std::int32_t>{2})) << "report 1's button stays";
  EXPECT_DOUBLE_EQ(valueOf(d, 1, 0x39), 0.25);
  handleHidRemoval(d);
}

TEST_F(Reader, OtherDevicesOnlyWhileWatchedAndOneLayoutLinePerReport) {
  testutil::IsolatedFolders folders("input-reader");
  {
    // The block ends the lock before heldBy takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    activeMapping.vid = "045E";
    activeMapping.pid = "028E";
  }
  HidDevice d = device(fixtures::kTwoReports, "/dev/hidraw6", "1234", "ABCD");
  handleHidReport(d, Bytes{0x01, 0x01, 0x00});
  EXPECT_TRUE(heldBy(d).empty()) << "not the profile's device, nothing watches";
  installEventEmitter([](const std::string&, const nlohmann::json&) {});
  setInputMonitor(true);
  // The first report is sent twice so that a layout line written per report, and not per report
  // id, would show up in the log.
  handleHidReport(d, Bytes{0x01, 0x01, 0x00});
  handleHidReport(d, Bytes{0x01, 0x01, 0x00});
  handleHidReport(d, Bytes{0x02, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(heldBy(d), (std::set<std::int32_t>{1}));
  const std::string log = folders.log();
  EXPECT_NE(log.find("bridge-diag: dev 1234:ABCD report=1 len=3 achsen=[0x39] knoepfe=[1-4] (multi-report)"), std::string::npos) << log;
  EXPECT_NE(log.find("bridge-diag: dev 1234:ABCD report=2 len=5 achsen=[0x30,0x31] knoepfe=[5-8] (multi-report)"), std::string::npos) << log;
  // Searches again from just behind the first hit, so a second line for report 1 would be found.
  EXPECT_EQ(log.find("report=1", log.find("report=1") + 1), std::string::npos) << "once per report id";
  setInputMonitor(false);
  handleHidRemoval(d);
  installEventEmitter(nullptr);

  HidDevice broken = d;
  // Even with the monitor on, a device marked unusable must leave no trace in the tables.
  broken.unusable = true;
  setInputMonitor(true);
  handleHidReport(broken, Bytes{0x01, 0x01, 0x00});
  EXPECT_TRUE(heldBy(broken).empty());
  // An empty mapping accepts a device that is handed to it, yet searching with one finds nothing,
  // so no arbitrary device is picked as the profile's own.
  EXPECT_TRUE(matchesProfileDevice(d, InputMapping{}));
  EXPECT_FALSE(findProfileDevice(InputMapping{})) << "a profile without device finds none";
}

}  // namespace
}  // namespace vxshell
