/*
 * Ties a COM apartment to the object's life, which must therefore begin and end on the same
 * thread.
 */
#include "host/ipcbridge.h"

#include <objbase.h>

namespace vxshell {

WorkerApartment::WorkerApartment() {
  initialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}
WorkerApartment::~WorkerApartment() {
  // S_FALSE, a repeated initialization, also counts as success and needs its own CoUninitialize; a
  // failed call must not be balanced.
  if (initialized_) CoUninitialize();
}

}  // namespace vxshell
