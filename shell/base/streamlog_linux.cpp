/*
 * Linux side of the log primitives: one appending write per line, and the reentrant time
 * conversions, which use no shared buffer.
 */
#include "base/streamlog.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "base/streamlog_os.h"

namespace vxshell {

namespace streamlog_os {

void appendLine(const std::string& path, std::string_view line) {
  // O_APPEND places each write at the current end of the file, even with other processes
  // appending. Mode 0600 limits a new file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void localTimeOfDay(int& hour, int& minute, int& second) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
}

void utcCalendar(std::time_t t, std::tm& out) { ::gmtime_r(&t, &out); }

}  // namespace streamlog_os

}  // namespace vxshell
