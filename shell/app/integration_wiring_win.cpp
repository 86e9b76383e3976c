/*
 * Supplies the native window handle; process set-up needs nothing on Windows.
 */
#include <windows.h>

#include "app/integration_wiring.h"
#include "app/window_win.h"

namespace vxshell {

void* integrationNativeMainWindow() { return nativeMainWindowHwnd(); }

void integrationProcessSetup() {}

}  // namespace vxshell
