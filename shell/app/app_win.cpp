/*
 * Windows half of the process set-up: DPI awareness, COM, GDI+ and Winsock for the shell, with
 * Winsock also on its own for a broker.
 */
#include "app/app.h"

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <mmsystem.h>

namespace vxshell {

extern "C" {
// GdiplusStartup reads this by layout, so field order and sizes must stay.
struct VxGdiplusStartupInput {
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
int WINAPI GdiplusStartup(ULONG_PTR* token, const VxGdiplusStartupInput* input, void* output);
}

namespace app_os {

void startWinsock() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

void processSetup() {
  // Must precede the first window, which would fix the DPI mode.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  SetCurrentProcessExplicitAppUserModelID(L"com.varnix.app");
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ULONG_PTR token = 0;
  VxGdiplusStartupInput input{1, nullptr, FALSE, FALSE};
  GdiplusStartup(&token, &input, nullptr);
  startWinsock();
}

void raiseTimerResolution() { timeBeginPeriod(1); }

}  // namespace app_os

}  // namespace vxshell
