// The Win32 half of the main window as other Windows code of the shell reaches it.
#pragma once

#include <windows.h>

namespace vxshell {

// The main window (null before it exists).
HWND nativeMainWindowHwnd();
// The show command that the process was started with (WinMain's nCmdShow).
void setStartShowCommand(int showCommand);

}  // namespace vxshell
