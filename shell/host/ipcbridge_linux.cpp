/*
 * Gives worker threads an empty set-up and tear-down, so initialized_ stays false here.
 */
#include "host/ipcbridge.h"

namespace vxshell {

WorkerApartment::WorkerApartment() {}
WorkerApartment::~WorkerApartment() {}

}  // namespace vxshell
