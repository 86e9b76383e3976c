#include "host/ipcbridge.h"

WorkerApartment::WorkerApartment() {}
WorkerApartment::~WorkerApartment() {}
