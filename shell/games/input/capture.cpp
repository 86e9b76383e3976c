/*
 * Turns the reader's shared inputState into page events in two independent ways: rate-limited
 * snapshots, and a one-shot capture that compares the inputs with a base copied when it was armed.
 * Two atomics say which of them is on; the base and the push bookkeeping are plain variables that
 * rely on bridgeProfileMutex. A snapshot that comes too early only sets statePending, and
 * pushPendingInputBridgeState delivers it later from the state as it is then.
 */
#include "games/input/capture.h"

#include <atomic>
#include <cmath>

#include "base/clock.h"
#include "games/input/bridge.h"
#include "games/input/reader.h"

namespace vxshell {

using nlohmann::json;

namespace {

std::atomic<bool> monitorOn{false}, captureOn{false};
// The inputs when the capture was armed (bridgeProfileMutex).
std::map<InputKey, double> captureBaseValues;
std::set<InputKey> captureBasePressed;
std::uint64_t lastStatePushTick = 0;
bool statePending = false;

constexpr double kCaptureThreshold = 0.3;
constexpr std::uint16_t kHatSwitch = 0x39;

ReplaceableClock now;

void pushState() {
  json axes = json::array(), buttons = json::array();
  for (const auto& [key, value] : inputState.values) {
    const auto n = static_cast<std::uint32_t>(key.number);
    // The number packs the usage page above the usage: 0x00010030 goes out as usagePage 1, usage
    // 0x30.
    axes.push_back({{"usagePage", n >> 16}, {"usage", n & 0xFFFF}, {"value", value}});
  }
  for (const InputKey& key : inputState.pressed) buttons.push_back(key.number);
  const PadReport out = currentPadReport();
  emitBridgeEvent("input-bridge-state",
                  {{"axes", std::move(axes)},
                   {"buttons", std::move(buttons)},
                   {"out",
                    {{"lx", out.thumbLX}, {"ly", out.thumbLY}, {"rx", out.thumbRX}, {"ry", out.thumbRY},
                     {"lt", out.leftTrigger}, {"rt", out.rightTrigger}, {"buttons", out.buttons}}},
                   {"feeding", padActive.load()}});
}

}  // namespace

void setInputMonitor(bool on) {
  monitorOn.store(on);
  if (on) startInputThread();
}

void setInputCapture(bool on) {
  if (on) {
    startInputThread();
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    captureBaseValues = inputState.values;
    captureBasePressed = inputState.pressed;
  }
  // Armed only after the base is stored, otherwise the reader could compare the inputs with the
  // base of an earlier capture.
  captureOn.store(on);
}

bool inputMonitorOn() { return monitorOn.load(); }
bool inputCaptureOn() { return captureOn.load(); }

void captureFirstInput() {
  if (!captureOn.load() || !hasBridgeEventEmitter()) return;
  for (const InputKey& key : inputState.pressed) {
    if (captureBasePressed.count(key)) continue;
    // Disarmed before the event goes out, so one arming yields one event.
    captureOn.store(false);
    emitBridgeEvent("input-bridge-captured", {{"type", "button"}, {"usage", key.number}, {"vid", key.vid}, {"pid", key.pid}});
    return;
  }
  for (const auto& [key, value] : inputState.values) {
    const auto [it, fresh] = captureBaseValues.emplace(key, value);
    if (fresh) continue;  // appeared after arming: its first value is its base
    const auto n = static_cast<std::uint32_t>(key.number);
    if ((n & 0xFFFF) == kHatSwitch) continue;
    // Measured from the base, not from the previous value, so a slow movement adds up: with base
    // 0.5, a value of 0.7 is ignored and 0.85 is captured.
    if (std::fabs(value - it->second) >= kCaptureThreshold) {
      captureOn.store(false);
      emitBridgeEvent("input-bridge-captured", {{"type", "axis"}, {"usagePage", n >> 16}, {"usage", n & 0xFFFF},
                                                {"base", it->second}, {"val", value}, {"vid", key.vid}, {"pid", key.pid}});
      return;
    }
  }
}

void pushInputBridgeState() {
  if (!hasBridgeEventEmitter() || !(monitorOn.load() || captureOn.load())) return;
  const std::uint64_t t = now();
  // After a push at 1000, a change at 1040 is only marked; the first tick at 1100 or later sends
  // it.
  if (t - lastStatePushTick < 100) {
    statePending = true;
    return;
  }
  lastStatePushTick = t;
  statePending = false;
  pushState();
}

void pushPendingInputBridgeState() {
  if (!statePending) return;
  if (!hasBridgeEventEmitter() || !(monitorOn.load() || captureOn.load())) {
    // Nobody is listening any more, so the held state is dropped rather than sent when a monitor
    // is next switched on.
    statePending = false;
    return;
  }
  const std::uint64_t t = now();
  if (t - lastStatePushTick < 100) return;
  lastStatePushTick = t;
  statePending = false;
  pushState();
}

void setInputClockForTests(std::function<std::uint64_t()> clock) {
  now.replace(std::move(clock));
  // With the last push at 0, the injected clock must read at least 100 for the first push to go
  // out at once.
  lastStatePushTick = 0;
  statePending = false;
}

}  // namespace vxshell
