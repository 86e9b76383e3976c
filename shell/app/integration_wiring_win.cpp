#include <windows.h>

#include "app/integration_wiring.h"
#include "app/window_win.h"

void* integrationNativeMainWindow() { return nativeMainWindowHwnd(); }

void integrationProcessSetup() {}
