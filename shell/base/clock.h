// The shell's monotonic clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace vxshell {

// Milliseconds of a monotonic clock (steady across changes of the wall clock).
std::uint64_t tickMs();

// A part's own tickMs that its tests may replace: a call reads tickMs until
// replace() hands it another clock (an empty one restores tickMs).
class ReplaceableClock {
 public:
  std::uint64_t operator()() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_ ? replaced_() : tickMs();
  }
  void replace(std::function<std::uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced_ = std::move(clock);
  }

 private:
  mutable std::mutex mutex_;
  std::function<std::uint64_t()> replaced_;
};

}  // namespace vxshell
