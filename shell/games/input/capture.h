// What the profile editor sees of the devices: the monitor pushes the live
// inputs and the pad's report ("input-bridge-state", at most every 100 ms),
// the capture reports the first fresh button press or axis movement once
// ("input-bridge-captured"). Both run in the reader's report handling with
// bridgeProfileMutex held.
#pragma once

#include <cstdint>
#include <functional>

namespace vxshell {

void setInputMonitor(bool on);
// On: arms a capture against the inputs as they are now. Off: disarms it.
void setInputCapture(bool on);
bool inputMonitorOn();
bool inputCaptureOn();

// With bridgeProfileMutex held (the reader).
void captureFirstInput();
void pushInputBridgeState();
// A state held back inside the 100 ms window is delivered once the window has
// passed (the reader's tick), so the last change of a burst is never lost.
void pushPendingInputBridgeState();

// Test hook: the clock of the state pushes in ms (empty: the real one), and a
// fresh push window.
void setInputClockForTests(std::function<std::uint64_t()> clock);

}  // namespace vxshell
