// The channel of the library page that asks for a game's store information.
#include "games/web/gameinfo.h"

#include "host/channel_helpers.h"

namespace vxshell {

namespace channels {
namespace {

json fetchGameInfoChannel(const json& args) { return fetchGameInfo(optString(args, 0), optString(args, 1)); }

const ChannelRecord kChannels[] = {
    {36, "fetch-game-info", none, plain<fetchGameInfoChannel>, ChannelRun::Worker},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> gameInfoChannels() { return channels::kChannels; }

}  // namespace vxshell
