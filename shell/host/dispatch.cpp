/*
 * Answers the page's invoke calls, trying the synchronous channels before the channel table. It
 * also supplies those synchronous records, which installChannels merges into the table that both
 * steps search.
 */
#include "host/dispatch.h"

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/version.h"

namespace vxshell {

using nlohmann::json;

namespace {
json dataFileText(const char* name) {
  const std::string path = joinPath(appDataDir(), name);
  if (!fileExists(path)) return nullptr;
  // The page receives the file's text as one JSON string, not parsed; a missing file gives null
  // instead.
  return readTextFile(path);
}

bool anyArgs(const json&) { return true; }
json versionText(const std::string&, const json&) { return shellVersion(); }
json gamesText(const std::string&, const json&) { return dataFileText("games.json"); }
json prefsText(const std::string&, const json&) { return dataFileText("prefs.json"); }

const ChannelRecord kSynchronous[] = {
    {0, "get-version-sync", anyArgs, versionText, ChannelRun::Synchronous},
    {0, "load-games-sync", anyArgs, gamesText, ChannelRun::Synchronous},
    {0, "load-prefs-sync", anyArgs, prefsText, ChannelRun::Synchronous},
};
}  // namespace

std::span<const ChannelRecord> synchronousChannels() { return kSynchronous; }

json dispatchInvoke(const std::string& channel, const json& args) {
  // Opened here as well because the synchronous handlers run before dispatchChannel opens its own
  // frame.
  ChannelFrameScope frame;
  // A null from a handler still fills the optional, so a missing data file ends the search here.
  if (auto result = dispatchSynchronous(channel, args)) return *result;
  return dispatchChannel(channel, args);
}

}  // namespace vxshell
