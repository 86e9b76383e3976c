#include "base/gamepad.h"

namespace vxshell {

bool readXInputSlot(int, PadState&) { return false; }

}  // namespace vxshell
