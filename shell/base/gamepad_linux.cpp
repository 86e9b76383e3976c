#include "base/gamepad.h"

bool readXInputSlot(int, PadState&) { return false; }
