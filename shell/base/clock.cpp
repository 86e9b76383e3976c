/*
 * Reads the steady clock, whose starting point is arbitrary: only differences mean something.
 */
#include "base/clock.h"

#include <chrono>

namespace vxshell {

std::uint64_t tickMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace vxshell
