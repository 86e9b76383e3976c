// The IPC bridge between the web pages and native code: the page script that
// gives every page Electron's ipcRenderer, and the native entry of its messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "host/uiqueue.h"

namespace vxshell {

// The bridge script; "%SHELL_VERSION%" is replaced by the host.
extern const char* const ipcBridgeScript;
// One line, run right after the bridge: pages never see the gamepads.
extern const char* const gamepadBlockScript;
// The bridge with its first "%SHELL_VERSION%" replaced, followed by the
// gamepad-blocking script.
std::string buildPageScript(const std::string& version);

// True for the channels whose records run on a worker thread (exact names).
bool isAsyncChannel(std::string_view channel);

// Where the replies to a page go: its window and the message id that hands a
// text to that window's web view. Each host knows both when it creates a view.
struct PageSource {
  WindowHandle window = 0;
  std::uint32_t replyMessage = 0;
};

// A page's message (JSON text, UTF-8) from the page of `source`. UI thread.
void onWebMessage(const std::string& text, const PageSource& source);

// The reply text {"id", "result"}; invalid UTF-8 in the result is replaced.
std::string serializeReply(std::int64_t id, const nlohmann::json& result);

struct InvokeWorkerRecord {
  std::int64_t id = 0;
  std::string channel;
  nlohmann::json args;
  WindowHandle window = 0;
  std::uint32_t replyMessage = 0;
};
void invokeWorker(InvokeWorkerRecord record);

// Per-thread set-up of a worker (a single-threaded COM apartment on Windows).
class WorkerApartment {
 public:
  WorkerApartment();
  ~WorkerApartment();
  WorkerApartment(const WorkerApartment&) = delete;
  WorkerApartment& operator=(const WorkerApartment&) = delete;
 private:
  bool initialized_ = false;
};

}  // namespace vxshell
