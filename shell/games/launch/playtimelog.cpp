#include "games/launch/playtimelog.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/streamlog.h"
#include "base/streamlog_os.h"

namespace vxshell {

void appendPlaytimeLog(const std::string& folder, const std::string& text) {
  if (folder.empty()) return;
  const std::string line = utcTimestamp() + "  " + text + "\n";
  // The launch worker and the UI thread's ticks write here; one writer at a
  // time keeps their lines whole and in call order.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  streamlog_os::appendLine(joinPath(folder, "playtime-log.txt"), line);
}

}  // namespace vxshell
