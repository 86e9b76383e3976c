#include "base/shellstate.h"

std::mutex shellStateMutex;
