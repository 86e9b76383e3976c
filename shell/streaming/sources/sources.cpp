// The source list from the system's monitors and the capture program, and the
// window-list check of the main window's timer, which pushes the list afresh
// when the visible windows changed.
#include "streaming/sources/sources.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process/process.h"
#include "base/streamlog.h"
#include "host/appstate.h"
#include "host/events.h"
#include "streaming/streamchildren.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

json listCaptureSources(int timeoutMs) {
  json list = json::array();
  sources_os::appendMonitorSources(list);
  appendWindowSources(runCaptured(std::vector<std::string>{captureProgramPath(), "--list"}, timeoutMs), list);
  return list;
}

void refreshSourcesThread() {
  // The flag is the last thing this thread touches, whatever the listing or
  // the push ran into: a stuck flag would end every later check.
  struct ClearBusy {
    ~ClearBusy() { windowListBusy.exchange(false); }
  } clearBusy;
  try {
    sendToUi("sources-updated", listCaptureSources());
  } catch (const std::exception& e) {
    appendStreamLog(std::string("ui: Quellenliste fehlgeschlagen: ") + e.what());
  } catch (...) {
    appendStreamLog("ui: Quellenliste fehlgeschlagen");
  }
}

void checkWindowList() {
  if (!mainWindowVisible.load() || windowListBusy.load()) return;
  std::uint64_t hash = kWindowListSeed;
  if (!sources_os::hashVisibleWindows(hash)) return;
  if (hash == windowListHash) return;
  const std::uint64_t previous = std::exchange(windowListHash, hash);
  if (previous == 0) return;  // the first check only takes note
  if (windowListBusy.exchange(true)) return;
  try {
    std::thread(refreshSourcesThread).detach();
  } catch (...) {
    // This change goes unpushed; the next one pushes again.
    windowListBusy.exchange(false);
    appendStreamLog("ui: Thread konnte nicht starten: refreshSourcesThread");
  }
}

}  // namespace vxshell
