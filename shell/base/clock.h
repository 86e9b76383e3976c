// The shell's monotonic clock.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock (steady across changes of the wall clock).
std::uint64_t tickMs();
