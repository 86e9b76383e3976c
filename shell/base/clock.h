// The shell's monotonic clock.
#pragma once

#include <cstdint>

namespace vxshell {

// Milliseconds of a monotonic clock (steady across changes of the wall clock).
std::uint64_t tickMs();

}  // namespace vxshell
