/*
 * Drops lines less severe than the configured level after one relaxed atomic read, then hands the
 * rest to a callback shared by the whole process. The callback is copied as a shared_ptr under the
 * mutex and run after the lock is released, so it may itself log or call initLogger without
 * deadlocking. RateLimitedLog sits on top and thins out repeated lines.
 */
#include "relay/webrtc/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vxrtc {
namespace {

std::mutex logMutex;
std::shared_ptr<LogCallback> logCallback;
std::atomic<int> logLevel{static_cast<int>(LogLevel::None)};

}  // namespace

void initLogger(LogLevel level, LogCallback callback) {
  std::lock_guard<std::mutex> lock(logMutex);
  bool on = static_cast<bool>(callback);
  logCallback = on ? std::make_shared<LogCallback>(std::move(callback)) : nullptr;
  logLevel = static_cast<int>(on ? level : LogLevel::None);
}

bool logEnabled(LogLevel level) {
  return level != LogLevel::None && static_cast<int>(level) <= logLevel.load(std::memory_order_relaxed);
}

void logLine(LogLevel level, const std::string& message) {
  if (!logEnabled(level)) return;
  std::shared_ptr<LogCallback> cb;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    cb = logCallback;
  }
  if (!cb) return;
  try {
    (*cb)(level, message);
  } catch (...) {
  }
}

void logf(LogLevel level, const char* fmt, ...) {
  if (!logEnabled(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 1023 characters plus the terminator.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  logLine(level, buf);
}

void RateLimitedLog::log(LogLevel level, const std::string& line) {
  int64_t sec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t prev = last_.load();
  // Counts this call too: after one logged call and two held back in second 7, the first call of
  // second 8 gets 3 and reports 2 more.
  uint64_t skipped = skipped_.fetch_add(1) + 1;
  if (sec == prev || !last_.compare_exchange_strong(prev, sec)) return;
  skipped_ = 0;
  if (skipped > 1)
    logLine(level, line + " (" + std::to_string(skipped - 1) + " more since the last line)");
  else
    logLine(level, line);
}

}  // namespace vxrtc
