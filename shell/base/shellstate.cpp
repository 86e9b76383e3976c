#include "base/shellstate.h"

namespace vxshell {

std::mutex shellStateMutex;

}  // namespace vxshell
