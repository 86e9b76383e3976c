// The input bridge's path of one report: from the reader's hand-over of a raw
// report (a game pad's real descriptor, every axis and button moving) through
// decoding, the tables, the profile's mapping and the pad report to the
// virtual pad driver's update. 100,000 injected reports; prints p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "games/input/bridge.h"
#include "games/input/fixtures/kernel_descriptors.h"
#include "games/input/reader.h"

namespace vxshell {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the driver at the far end of the path. Every call succeeds at once, so the bridge
// can connect and plug, and update() notes only the time at which the finished pad report arrived.
// The pointer's target belongs to the caller.
struct TimedPad final : VirtualPadDriver {
  Clock::time_point* at;
  explicit TimedPad(Clock::time_point* t) : at(t) {}
  bool installed() override { return true; }
  bool connect() override { return true; }
  bool plug(int& index) override {
    index = 0;
    return true;
  }
  void update(const PadReport&) override { *at = Clock::now(); }
  void unplug() override {}
  void disconnect() override {}
};

void run(const char* label, int reports) {
  Clock::time_point fed{};
  setVirtualPadDriver(std::make_unique<TimedPad>(&fed));
  const nlohmann::json profile = {
      {"device", {{"vid", "146B"}, {"pid", "0902"}}},
      {"axes", {{{"usage", 0x30}, {"target", "LX"}, {"deadzone", 0.1}, {"curve", 1.5}},
                {{"usage", 0x31}, {"target", "LY"}, {"deadzone", 0.1}},
                {{"usage", 0x33}, {"target", "RX"}},
                {{"usage", 0x34}, {"target", "RY"}, {"invert", true}},
                {{"usage", 0x32}, {"target", "LT"}},
                {{"usage", 0x35}, {"target", "RT"}},
                {{"usage", 0x39}, {"target", "DPAD"}}}},
      {"buttons", {{{"usage", 1}, {"target", "A"}}, {{"usage", 2}, {"target", "B"}}, {{"usage", 4}, {"target", "Y"}},
                   {{"usage", 5}, {"target", "X"}}, {{"usage", 7}, {"target", "LB"}}, {{"usage", 8}, {"target", "RB"}},
                   {{"usage", 11}, {"target", "BACK"}}, {{"usage", 12}, {"target", "START"}}}}};
  // An error and a plain false both count as not started. The driver is set before this call, so
  // the bridge finds the timed one.
  if (!startInputBridge(profile, "manuell", false).value_or(false)) {
    std::printf("start failed\n");
    return;
  }
  HidDevice pad;
  pad.path = "/dev/hidraw0";
  pad.vid = "146B";
  pad.pid = "0902";
  // Parsed once ahead of the loop, so the cost of reading the descriptor stays out of the figures.
  // The dereference relies on the fixture parsing.
  pad.caps = *parseReportDescriptor(fixtures::kPad0902);
  std::vector<std::uint8_t> report(35, 0);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(reports));
  // The casts wrap at 256, so the bytes keep moving: report[0] is 252 at i = 36 and 3 at i = 37
  // (259 - 256). report[1] changes every eighth report and stays within 0 to 31, report[2] runs
  // from 0 to 8. Bytes not set here stay 0.
  for (int i = 0; i < reports; ++i) {
    report[0] = static_cast<std::uint8_t>(i * 7);
    report[1] = static_cast<std::uint8_t>((i >> 3) & 0x1F);
    report[2] = static_cast<std::uint8_t>(i % 9);
    for (int b = 3; b <= 6; ++b) report[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i * (b + 1));
    report[17] = static_cast<std::uint8_t>(i * 3);
    report[18] = static_cast<std::uint8_t>(255 - i);
    const Clock::time_point start = Clock::now();
    handleHidReport(pad, report);
    // Counts on update() having run inside handleHidReport. Otherwise fed would still hold an
    // earlier time and the difference would be negative.
    us.push_back(std::chrono::duration<double, std::micro>(fed - start).count());
  }
  std::sort(us.begin(), us.end());
  // Needs at least one report. With 100,000 the sorted places are 50,000 for p50 and 99,000 for
  // p99.
  std::printf("%-12s %d reports: p50 %.2f us, p99 %.2f us, max %.2f us\n", label, reports,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  stopInputBridge("manuell");
}

}  // namespace
}  // namespace vxshell

int main() {
  using namespace vxshell;
  installEventEmitter([](const std::string&, const nlohmann::json&) {});
  run("input report", 100000);
  shutdownInputBridge();
  return 0;
}
