// A game's release year, genres, developer and short description from the
// Steam store's app details (in German). Nothing is cached.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "host/channels.h"

namespace vxshell {

// {"releaseYear": first four-digit run of the release date or "", "genres":
// the first four genre descriptions, "developer": the first developer or "",
// "description": the short description}, or null. An empty app id is looked
// up by name in the store search; an app id that is not all digits, a failed
// request or an answer without data for the app give null.
nlohmann::json fetchGameInfo(const std::string& name, const std::string& appId);
// The game information of one app details answer body for the app id, or
// null. Throws nlohmann::json::exception for a member of the wrong type.
nlohmann::json gameInfoFrom(std::string_view body, const std::string& appId);

// The channel "fetch-game-info".
std::span<const ChannelRecord> gameInfoChannels();

}  // namespace vxshell
