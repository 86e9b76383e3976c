// The one channel dispatcher of the page's invoke calls.
#pragma once

#include <span>
#include <string>
#include <nlohmann/json.hpp>

#include "host/channels.h"

namespace vxshell {

// Runs the channel's handler and returns its JSON result; null for a channel
// that no handler knows. The synchronous channels (get-version-sync,
// load-games-sync, load-prefs-sync) are answered first, every other channel by
// the channel table (dispatchChannel). Runs inside a channel frame, so a
// mistyped stored setting makes the handler throw; the caller turns that into
// null.
nlohmann::json dispatchInvoke(const std::string& channel, const nlohmann::json& args);

// The dispatcher's own records: the three synchronous channels.
std::span<const ChannelRecord> synchronousChannels();

}  // namespace vxshell
