#include "base/streamlog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>

#include "base/fileutil.h"
#include "base/streamlog_os.h"

namespace vxshell {

std::string streamLogPath() { return tempPath("varnix-stream.log"); }

void appendStreamLog(std::string_view message) {
  const std::string path = streamLogPath();
  if (path.empty()) return;
  // The message counts up to its first NUL, byte for byte.
  const auto nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  int h = 0, m = 0, s = 0;
  streamlog_os::localTimeOfDay(h, m, s);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", h, m, s);
  std::string line;
  line.reserve(message.size() + 12);
  line += stamp;
  line += message;
  line += '\n';
  // One write per line keeps lines whole even with other processes appending;
  // the lock keeps this process's lines in call order.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  streamlog_os::appendLine(path, line);
}

std::string utcTimestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  streamlog_os::utcCalendar(t, tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

}  // namespace vxshell
