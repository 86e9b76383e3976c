/*
 * Turns each HID report into entries of the shared input tables and triggers the pad report, the
 * capture and the monitor from them. The platform half calls handleHidReport, handleHidRemoval and
 * inputReaderTick on the reader thread; bridgeProfileMutex guards the active mapping and the
 * tables for the whole of a report. Values and buttons are stored per device, so a report changes
 * only its own device's entries and the others keep their last state. Starting and stopping the
 * thread is serialised by a separate mutex.
 */
#include "games/input/reader.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/streamlog.h"
#include "games/input/bridge.h"
#include "games/input/capture.h"

namespace vxshell {

using nlohmann::json;

std::mutex bridgeProfileMutex;
InputMapping activeMapping;
InputState inputState;

namespace {

constexpr std::uint16_t kHatSwitch = 0x39;

std::int32_t valueNumber(std::uint16_t page, std::uint16_t usage) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(page) << 16) | usage);
}

bool readValue(const HidDevice& d, const HidValueCap& cap, std::uint16_t usage, std::span<const std::uint8_t> report,
               std::uint32_t& raw) {
  if (d.decoder) return d.decoder->value(cap, usage, report, raw);
  return hidUsageValue(cap, usage, report, d.caps.usesReportIds, raw);
}

void readHeld(const HidDevice& d, std::uint16_t page, std::span<const std::uint8_t> report,
              std::vector<std::uint16_t>& out) {
  if (d.decoder) d.decoder->held(page, report, out);
  else hidHeldUsages(d.caps, page, report, out);
}

void eraseDeviceButtons(const HidDevice& d, std::uint16_t lo, std::uint16_t hi) {
  // InputKey sorts by vid, pid, device and then number, so one device's buttons lie side by side:
  // the walk starts at lo and stops at the first key past hi or of another device.
  auto it = inputState.pressed.lower_bound(InputKey{d.vid, d.pid, d.path, lo});
  while (it != inputState.pressed.end() && it->vid == d.vid && it->pid == d.pid && it->device == d.path &&
         it->number <= hi)
    it = inputState.pressed.erase(it);
}

// One line per report id of a device while the monitor is on: what the
// report carries.
void logReportLayout(HidDevice& d, std::uint8_t reportId, std::size_t length) {
  // The monitor is tested before the id is inserted, so an id seen while the monitor is off is
  // still logged once it is turned on.
  if (!inputMonitorOn() || !d.loggedReportIds.insert(reportId).second) return;
  std::string axes, buttons;
  char buf[32];
  for (const HidValueCap& c : d.caps.values) {
    if (c.reportId != reportId) continue;
    const unsigned last = c.isRange ? c.usageMax : c.usageMin;
    for (unsigned u = c.usageMin; u <= last; ++u) {
      std::snprintf(buf, sizeof buf, "0x%02X", u);
      if (!axes.empty()) axes += ',';
      axes += buf;
    }
  }
  for (const HidButtonCap& c : d.caps.buttons) {
    if (c.reportId != reportId) continue;
    std::snprintf(buf, sizeof buf, "%u-%u", static_cast<unsigned>(c.usageMin),
                  static_cast<unsigned>(c.isRange || c.isArray ? c.usageMax : c.usageMin));
    if (!buttons.empty()) buttons += ',';
    buttons += buf;
  }
  appendStreamLog("bridge-diag: dev " + d.vid + ":" + d.pid + " report=" + std::to_string(reportId) +
                  " len=" + std::to_string(length) + " achsen=[" + axes + "] knoepfe=[" + buttons + "]" +
                  (d.caps.usesReportIds ? " (multi-report)" : " (single-report)"));
}

// Cleared by stopInputThread to end the thread, and by the thread itself when runReader returns on
// its own.
std::atomic<bool> readerRunning{false};
std::mutex threadMutex;
std::thread readerThread;

}  // namespace

double normalizeHidValue(std::uint16_t usagePage, std::uint16_t usage, std::int32_t logicalMin,
                         std::int32_t logicalMax, std::int32_t raw) {
  if (usagePage == 1 && usage == kHatSwitch) {
    // Spreads the hat's n positions over the circle. With limits 0 to 7, raw 2 gives 2 * 1 * 0.125
    // = 0.25, east; a four-way hat with limits 0 to 3 gives the same 0.25 for raw 1. A raw value
    // outside the limits means centred.
    const std::int64_t n = static_cast<std::int64_t>(logicalMax) - logicalMin + 1;
    if (n < 2 || raw < logicalMin || raw > logicalMax) return -1;
    return static_cast<double>(static_cast<std::int64_t>(raw) - logicalMin) * (8.0 / static_cast<double>(n)) * 0.125;
  }
  if (logicalMax <= logicalMin) return 0;
  // Widened to 64 bits so that the subtraction cannot overflow. With limits -32768 to 32767, a raw
  // 32768 is read as -32768 and gives 0, not a clamped 1.
  std::int64_t r = raw;
  // A signed field that the device reports unsigned.
  if (logicalMin < 0 && raw > logicalMax) r = static_cast<std::int16_t>(static_cast<std::uint32_t>(raw) & 0xFFFF);
  const double v = static_cast<double>(r - logicalMin) / static_cast<double>(static_cast<std::int64_t>(logicalMax) - logicalMin);
  return v < 0 ? 0 : (v > 1 ? 1 : v);
}

bool matchesProfileDevice(const HidDevice& device, const InputMapping& mapping) {
  if (mapping.vid.empty() && mapping.pid.empty()) return true;
  return device.vid == mapping.vid && device.pid == mapping.pid;
}

void handleHidReport(HidDevice& d, std::span<const std::uint8_t> report) {
  if (d.unusable) return;
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  const bool matches = matchesProfileDevice(d, activeMapping);
  // A device that is not the profile's is still decoded while the monitor or the capture is on,
  // but it does not rebuild the pad report below.
  if (!matches && !inputMonitorOn() && !inputCaptureOn()) return;

  for (const HidValueCap& c : d.caps.values) {
    const unsigned last = c.isRange ? c.usageMax : c.usageMin;
    for (unsigned u = c.usageMin; u <= last; ++u) {
      std::uint32_t raw = 0;
      // A value that this report does not yield keeps its last entry, so a device that splits its
      // axes over several reports stays complete.
      if (!readValue(d, c, static_cast<std::uint16_t>(u), report, raw)) continue;
      inputState.values[InputKey{d.vid, d.pid, d.path, valueNumber(c.usagePage, static_cast<std::uint16_t>(u))}] =
          normalizeHidValue(c.usagePage, static_cast<std::uint16_t>(u), c.logicalMin, c.logicalMax,
                            static_cast<std::int32_t>(raw));
    }
  }

  const std::uint8_t reportId = d.caps.usesReportIds && !report.empty() ? report[0] : 0;
  std::set<std::uint16_t> pages;
  // A report shows only what is held, so a release is seen by absence: the buttons this report id
  // covers are erased first and the held ones put back. Buttons of other report ids stay held. All
  // erasing comes before any inserting because the keys carry no usage page, and a later range
  // could otherwise remove a button just added.
  for (const HidButtonCap& c : d.caps.buttons) {
    if (c.reportId != reportId) continue;
    eraseDeviceButtons(d, c.usageMin, c.isRange || c.isArray ? c.usageMax : c.usageMin);
    for (std::uint16_t u : c.arrayUsages) eraseDeviceButtons(d, u, u);
    pages.insert(c.usagePage);
  }
  std::vector<std::uint16_t> held;
  for (std::uint16_t page : pages) {
    held.clear();
    readHeld(d, page, report, held);
    for (std::uint16_t u : held) inputState.pressed.insert(InputKey{d.vid, d.pid, d.path, u});
  }

  logReportLayout(d, reportId, report.size());
  if (matches) rebuildPadReport();
  captureFirstInput();
  pushInputBridgeState();
}

void handleHidRemoval(const HidDevice& d) {
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  auto same = [&](const InputKey& k) { return k.vid == d.vid && k.pid == d.pid && k.device == d.path; };
  // Without this a button held at the moment of unplugging would stay pressed in the pad report.
  std::erase_if(inputState.values, [&](const auto& e) { return same(e.first); });
  std::erase_if(inputState.pressed, same);
  rebuildPadReport();
}

bool findProfileDevice(const InputMapping& mapping) {
  // A mapping without ids fits any device in matchesProfileDevice, but here it names none and
  // gives false.
  if (mapping.vid.empty() && mapping.pid.empty()) return false;
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  for (const json& d : listHidDevices()) {
    if (upper(d.value("vid", "")) == mapping.vid && upper(d.value("pid", "")) == mapping.pid) return true;
  }
  return false;
}

namespace {
std::mutex listerMutex;
std::function<json()> testLister;
}  // namespace

json listHidDevices() {
  {
    std::lock_guard<std::mutex> lock(listerMutex);
    // The hook runs under listerMutex, so it must not call back into listHidDevices or its setter;
    // the system's listing runs after the lock is released.
    if (testLister) return testLister();
  }
  return reader_os::listDevices();
}

void setHidDeviceListForTests(std::function<json()> list) {
  std::lock_guard<std::mutex> lock(listerMutex);
  testLister = std::move(list);
}

void startInputThread() {
  std::lock_guard<std::mutex> lock(threadMutex);
  if (readerRunning.exchange(true)) return;
  // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
  // would terminate the process.
  if (readerThread.joinable()) readerThread.join();
  readerThread = std::thread([] {
    reader_os::runReader(readerRunning);
    readerRunning.store(false);
  });
}

void stopInputThread() {
  std::lock_guard<std::mutex> lock(threadMutex);
  // Cleared before the wake, so the woken reader finds the flag down. The caller must not hold
  // bridgeProfileMutex: the reader may be waiting for it in handleHidReport, and the join would
  // never return.
  readerRunning.store(false);
  reader_os::wakeReader();
  if (readerThread.joinable()) readerThread.join();
}

bool inputThreadRunning() { return readerRunning.load(); }

void inputReaderTick() {
  resendPadReport();
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  pushPendingInputBridgeState();
}

}  // namespace vxshell
