// The art channels of the library page.
#include "games/art/art.h"

#include "base/settings.h"
#include "games/art/cover.h"
#include "games/art/images.h"
#include "games/art/storesearch.h"
#include "host/channel_helpers.h"

namespace vxshell {

namespace channels {
namespace {

json fetchCoverChannel(const json& args) {
  const std::string name = optString(args, 0);
  const std::string appId = optString(args, 1);
  json cover = vxshell::fetchCover(name, appId);
  if (cover.is_string()) return cover;
  // The Microsoft Store only stands in for a game that Steam was not told of.
  if (appId.empty()) return vxshell::msStoreCoverFor(name);
  return nullptr;
}

json fetchHeroChannel(const json& args) { return vxshell::fetchHero(optString(args, 0), optString(args, 1)); }
json fetchImageUrlChannel(const json& args) { return vxshell::fetchImageUrl(optString(args, 0)); }

// Only the string "hero" asks for hero images.
bool heroChoice(const json& args) { return args.size() >= 2 && args[1].is_string() && args[1] == "hero"; }

json searchSteamChannel(const json& args) { return vxshell::searchSteam(optString(args, 0), heroChoice(args)); }

json searchMsStoreChannel(const json& args) {
  if (heroChoice(args)) return json::array();  // the store has no hero images
  return vxshell::searchMsStoreCovers(optString(args, 0));
}

json searchSgdbChannel(const json& args) {
  const std::string key = settingValue(loadSettings(), "steamGridDbKey", "");
  if (key.empty()) return json::array();
  return vxshell::searchSgdb(optString(args, 0), heroChoice(args) ? "hero" : "cover", key);
}

const ChannelRecord kChannels[] = {
    {34, "fetch-cover", none, plain<fetchCoverChannel>, ChannelRun::Worker},
    {35, "fetch-hero", none, plain<fetchHeroChannel>, ChannelRun::Worker},
    {37, "fetch-image-url", none, plain<fetchImageUrlChannel>, ChannelRun::Worker},
    {38, "search-steam", none, plain<searchSteamChannel>, ChannelRun::Worker},
    {39, "search-msstore", none, plain<searchMsStoreChannel>, ChannelRun::Worker},
    {40, "search-sgdb", none, plain<searchSgdbChannel>, ChannelRun::Worker},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> artChannels() { return channels::kChannels; }

}  // namespace vxshell
