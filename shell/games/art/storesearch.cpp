/*
 * Turns one search term into lists of downloaded images from three sources. Each search normalises
 * the term, gives up early when no title key is left, keeps hits whose titles match, and then
 * downloads their images. An image that is refused is left out instead of ending the search.
 * SteamGridDB needs two steps, a title search for game ids and then an image list per game, both
 * sent through sgdbGet with the caller's key.
 */
#include "games/art/storesearch.h"

#include <cstdint>
#include <set>
#include <vector>

#include "base/http/httpclient.h"
#include "games/art/images.h"
#include "games/stores/mainexe.h"
#include "games/web/msstore.h"
#include "games/web/steamstore.h"
#include "games/web/titles.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {

constexpr std::size_t kSteamHits = 12;
constexpr int kMsStoreHits = 4;
constexpr std::size_t kSgdbImages = 8;

const char* const kSgdbCovers = "?dimensions=600x900,660x930&types=static&nsfw=false&humor=false&limit=8";
const char* const kSgdbHeroes = "?dimensions=1920x620,3840x1240&types=static&nsfw=false&humor=false&limit=8";

std::string text(const json& obj, const char* key) { return obj.value(key, std::string()); }

// The key goes into a header line as it is: only visible ASCII, so that it
// can neither end that line nor add another.
bool usableKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    // 0x21 to 0x7e pass; blank, CR, LF, DEL and bytes from 0x80 up do not.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

json searchSteam(const std::string& term, bool hero) {
  const std::string target = normalizeTitle(term);
  json result = json::array();
  if (titleKey(target).empty()) return result;
  std::vector<json> matched;
  std::vector<std::string> ids;
  for (const json& hit : steamStoreSearch(term)) {
    // The cap applies to matches before add-ons and hits without an image are dropped, so 12
    // matches may yield fewer than 12 results.
    if (matched.size() == kSteamHits) break;
    if (!titlesMatch(normalizeTitle(text(hit, "name")), target)) continue;
    matched.push_back(hit);
    ids.push_back(text(hit, "appId"));
  }
  if (matched.empty()) return result;
  // One lookup serves the ids of all matches, so the loop below needs no item lookup per hit.
  const json items = steamStoreItems(ids);
  std::set<std::string> heroesSeen;
  for (const json& hit : matched) {
    const std::string appId = text(hit, "appId");
    const auto item = items.find(appId);
    if (item == items.end() || !item->is_object()) continue;
    if (item->value("isDlc", false)) continue;
    std::vector<std::string> candidates;
    const auto art = item->find(hero ? "hero" : "cover");
    if (art != item->end() && art->is_string()) candidates.push_back(art->get<std::string>());
    // Heroes: only the store-assets host's library form; covers: both forms.
    std::vector<std::string> fixed = hero ? steamHeroUrls(appId) : steamCoverUrls(appId);
    // The store's own address, if there is one, stays ahead of this one, so a hero has at most two
    // candidates.
    if (hero && fixed.size() > 1) fixed.resize(1);
    for (std::string& url : fixed) candidates.push_back(std::move(url));
    const json image = firstImageDataUrl(candidates);
    if (!image.is_string()) continue;
    // Compares whole data URLs, so two apps with byte-identical heroes yield one entry, that of
    // the earlier hit.
    if (hero && !heroesSeen.insert(image.get<std::string>()).second) continue;
    result.push_back({{"source", "Steam"}, {"appId", appId}, {"name", text(hit, "name")}, {"cover", image}});
  }
  return result;
}

json searchMsStoreCovers(const std::string& term) {
  const std::string target = normalizeTitle(term);
  json result = json::array();
  if (titleKey(target).empty()) return result;
  int matched = 0;
  for (const json& hit : searchMsStore(term)) {
    if (matched == kMsStoreHits) break;
    if (!titlesMatch(normalizeTitle(text(hit, "name")), target)) continue;
    // Counted before the download, so at most four are attempted however many fail.
    ++matched;
    const json image = downloadStoreImage(text(hit, "imageUrl"));
    if (image.is_string())
      result.push_back({{"source", "Microsoft Store"}, {"name", text(hit, "name")}, {"cover", image}});
  }
  return result;
}

json sgdbGet(const std::string& path, const std::string& key) {
  if (!usableKey(key)) return nullptr;
  const HttpResult r =
      webGet(webServiceBase(WebService::SteamGridDb) + "/api/v2" + path, kMaxJsonAnswer,
             "Authorization: Bearer " + key + "\r\n");
  return sgdbAnswerData(r.status, r.body);
}

json searchSgdb(const std::string& term, const std::string& kind, const std::string& key) {
  json result = json::array();
  if (key.empty()) return result;
  const std::string target = normalizeTitle(term);
  // No title without letters or digits matches anything: nothing to ask for.
  if (titleKey(target).empty()) return result;
  // A failed search gives null, which sgdbMatchedGames turns into an empty list, so the loop does
  // not run.
  const json games = sgdbGet("/search/autocomplete/" + urlEncode(target), key);
  for (const json& game : sgdbMatchedGames(games, target)) {
    const std::string id = game["id"].get<std::string>();
    const std::string path = kind == "hero" ? "/heroes/game/" + id + kSgdbHeroes : "/grids/game/" + id + kSgdbCovers;
    const json images = sgdbGet(path, key);
    if (!images.is_array()) continue;
    for (const json& image : images) {
      // The limit is shared by both games: after 5 images from the first, the second can add 3.
      // Refused images take no place.
      if (result.size() == kSgdbImages) break;
      const std::string url = sgdbImageUrl(image);
      if (url.empty()) continue;
      const json data = imageToDataUrl(url);
      if (data.is_string()) result.push_back({{"source", "SteamGridDB"}, {"name", game["name"]}, {"cover", data}});
    }
  }
  return result;
}

}  // namespace vxshell
