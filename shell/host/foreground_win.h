// Windows only: bringing a window of any process to the foreground.
#pragma once

#include <windows.h>

namespace vxshell {

// Attaches this thread's input to the foreground window's thread, lifts the
// window to topmost and back (no move, no size, no activation), brings it to
// the top, makes it the foreground, active and focused window, and detaches
// the input again.
void forceForegroundWindow(HWND hwnd);

}  // namespace vxshell
