#include "base/streamlog.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fileutil.h"
#include "base/streamlog_os.h"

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

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}
