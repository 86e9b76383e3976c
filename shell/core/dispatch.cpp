#include "core/dispatch.h"

#include <mutex>

#include "core/channels.h"
#include "core/fileutil.h"
#include "core/settings.h"
#include "core/version.h"

using nlohmann::json;

namespace {
std::mutex g_handlerMutex;
InvokeHandler g_handler;

json dataFileText(const char* name) {
  const std::string path = joinPath(appDataDir(), name);
  if (!fileExists(path)) return nullptr;
  return readTextFile(path);
}
}  // namespace

void setInvokeHandler(InvokeHandler handler) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  g_handler = std::move(handler);
}

json dispatchInvoke(const std::string& channel, const json& args) {
  ChannelFrameScope frame;
  InvokeHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    handler = g_handler;
  }
  if (handler) {
    if (auto result = handler(channel, args)) return *result;
  }
  // The synchronous channels, also reachable by invoke.
  if (channel == "get-version-sync") return shellVersion();
  if (channel == "load-games-sync") return dataFileText("games.json");
  if (channel == "load-prefs-sync") return dataFileText("prefs.json");
  // Every other channel: the channel table (null for a name it does not know).
  return dispatchChannel(channel, args);
}
