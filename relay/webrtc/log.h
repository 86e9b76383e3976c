// Logging of the WebRTC transport: one process-wide callback that receives
// each line with its level. Without a callback lines are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vxrtc {

enum class LogLevel { None = 0, Fatal, Error, Warning, Info, Debug, Verbose };

using LogCallback = std::function<void(LogLevel level, const std::string& message)>;

// Installs the callback; lines less severe than `level` are not delivered.
// The callback runs on the transport's threads and must not throw (an
// exception is caught and dropped).
void initLogger(LogLevel level, LogCallback callback);

bool logEnabled(LogLevel level);
void logLine(LogLevel level, const std::string& message);
void logf(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// At most one line per second per kind of noise; the rest only counted.
class RateLimitedLog {
 public:
  void log(LogLevel level, const std::string& line);

 private:
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace vxrtc
