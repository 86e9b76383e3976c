// Test and benchmark helpers: running the UI loop for a while.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "host/uiqueue.h"

namespace testutil {

// Runs the UI loop for about ms milliseconds.
inline void pumpUiLoop(int ms) {
  std::thread t([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    quitUiLoop(0);
  });
  runUiLoop();
  t.join();
}

// Runs the UI loop until the predicate holds (checked every 20 ms) or the time
// is up; returns the predicate's last answer.
inline bool pumpUiUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    pumpUiLoop(20);
  }
  return pred();
}

}  // namespace testutil
