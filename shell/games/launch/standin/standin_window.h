// The stand-in game's window (standin_window_linux.cpp / _win.cpp).
#pragma once

namespace vxshell::standin {

// Shows a 640x480 top-level window for the given seconds; the exit code.
int showWindowFor(int seconds);

}  // namespace vxshell::standin
