/*
 * Collects candidate image addresses for one game, the store's own first, and gives back the first
 * that downloads as an accepted image. Covers and heroes share one Steam path that differs only in
 * the item member read and the list of fixed addresses. The Microsoft Store path works by title
 * match instead and tries a single hit.
 */
#include "games/art/cover.h"

#include <vector>

#include "games/art/images.h"
#include "games/stores/steamclient.h"
#include "games/web/msstore.h"
#include "games/web/steamstore.h"
#include "games/web/titles.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {

// The store item's cover or hero address (when the store names one), then
// the fixed library addresses.
json steamArt(const std::string& name, const std::string& givenId, const char* member,
              std::vector<std::string> (*fixed)(const std::string&)) {
  const std::string appId = givenId.empty() ? steamAppIdByName(name) : givenId;
  // Stops both a name search without a hit and a given id that is no Steam app id before any image
  // is requested.
  if (appId.empty() || !isSteamAppId(appId)) return nullptr;
  std::vector<std::string> candidates;
  const json items = steamStoreItems({appId});
  const auto item = items.find(appId);
  // A missing or non-object item does not end the search: the fixed addresses below are still
  // tried.
  if (item != items.end() && item->is_object()) {
    const auto url = item->find(member);
    if (url != item->end() && url->is_string()) candidates.push_back(url->get<std::string>());
  }
  for (std::string& url : fixed(appId)) candidates.push_back(std::move(url));
  return firstImageDataUrl(candidates);
}

}  // namespace

json fetchCover(const std::string& name, const std::string& appId) {
  return steamArt(name, appId, "cover", steamCoverUrls);
}

json fetchHero(const std::string& name, const std::string& appId) {
  return steamArt(name, appId, "hero", steamHeroUrls);
}

json msStoreCoverFor(const std::string& name) {
  const std::string target = normalizeTitle(name);
  for (const json& hit : searchMsStore(name)) {
    if (!titlesMatch(normalizeTitle(hit.at("name").get<std::string>()), target)) continue;
    return downloadStoreImage(hit.at("imageUrl").get<std::string>());
  }
  return nullptr;
}

}  // namespace vxshell
