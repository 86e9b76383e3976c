/*
 * Reads a steady clock in milliseconds, unaffected by changes to the system time.
 */
#include "net/socket.h"

#include <chrono>

namespace vxnet {

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vxnet
