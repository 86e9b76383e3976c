// The bridge's reader of HID game controllers: one thread reads the input
// reports of every joystick, game pad and multi-axis controller (hidraw on
// Linux, raw input on Windows), decodes them and keeps the current values and
// held buttons of all devices. Reports of the active profile's device are
// mapped to the virtual pad at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "games/input/hiddescriptor.h"
#include "games/input/mapping.h"

namespace vxshell {

// Reads a device's reports where the system's HID parser does it (Windows);
// without one, the device's own descriptor fields are read.
class HidReportDecoder {
 public:
  virtual ~HidReportDecoder() = default;
  virtual bool value(const HidValueCap& cap, std::uint16_t usage, std::span<const std::uint8_t> report,
                     std::uint32_t& raw) const = 0;
  virtual void held(std::uint16_t usagePage, std::span<const std::uint8_t> report,
                    std::vector<std::uint16_t>& out) const = 0;
};

// One device (one top-level collection) as the reader knows it.
struct HidDevice {
  std::string path;      // the system's device path: the device's identity with vid and pid
  std::string vid, pid;  // four upper-case hex digits, empty when unknown
  std::string name;
  HidDescription caps;
  bool unusable = false;  // its description could not be read: its input is ignored
  std::set<std::uint8_t> loggedReportIds;
  std::shared_ptr<const HidReportDecoder> decoder;  // null: the descriptor's fields
};

// The lock of the profile and the input tables. Taken before padMutex, never after.
extern std::mutex bridgeProfileMutex;
// The profile the bridge applies (bridgeProfileMutex).
extern InputMapping activeMapping;
// Every device's current inputs (bridgeProfileMutex).
extern InputState inputState;

// A value of the report in [0, 1]; a hat switch gives its direction in
// eighths clockwise from north, or -1 when centred.
double normalizeHidValue(std::uint16_t usagePage, std::uint16_t usage, std::int32_t logicalMin,
                         std::int32_t logicalMax, std::int32_t raw);

// One input report of a device (the reader's thread): decoded into the tables
// when the device is the profile's or the monitor or capture is on, then
// mapped, captured and shown.
void handleHidReport(HidDevice& device, std::span<const std::uint8_t> report);
// The device went away: its inputs leave the tables and the pad report is
// rebuilt without them.
void handleHidRemoval(const HidDevice& device);

// Both ids empty, or the device's ids equal the mapping's.
bool matchesProfileDevice(const HidDevice& device, const InputMapping& mapping);
// The mapping names a device and one of listHidDevices is it.
bool findProfileDevice(const InputMapping& mapping);

// The joysticks, game pads and multi-axis controllers of the system:
// [{"vid", "pid", "name", "usage"}]; never fails (a shorter or empty list).
nlohmann::json listHidDevices();

// Test hook: the device list that listHidDevices answers (empty: the system's).
void setHidDeviceListForTests(std::function<nlohmann::json()> list);

// Starts the reader's thread unless it runs; it runs until stopInputThread.
void startInputThread();
void stopInputThread();
bool inputThreadRunning();

// Platform half.
namespace reader_os {
// The thread body: reads until `running` clears; every 100 ms calls
// inputReaderTick.
void runReader(const std::atomic<bool>& running);
// Wakes runReader to see that `running` cleared.
void wakeReader();
nlohmann::json listDevices();
}  // namespace reader_os

// The reader thread's 100 ms tick: resends the pad report and delivers a state
// the monitor held back.
void inputReaderTick();

}  // namespace vxshell
