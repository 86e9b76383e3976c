/*
 * Passes the main window's HWND on untyped; process setup does nothing.
 */
#include <windows.h>

HWND nativeMainWindowHwnd();  // window_win.cpp

void* integrationNativeMainWindow() { return nativeMainWindowHwnd(); }

void integrationProcessSetup() {}
