/*
 * Makes WorkerApartment a no-op: entering and leaving one does nothing.
 */
#include "core/ipcbridge.h"

WorkerApartment::WorkerApartment() {}
WorkerApartment::~WorkerApartment() {}
