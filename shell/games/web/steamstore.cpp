/*
 * Builds the requests for Steam's store search and browse call, sends them through webGet and
 * reshapes the answers into small JSON values. Sending and reading are separate steps:
 * steamStoreSearch and steamStoreItems fetch a body, and the two functions ending in From work on
 * its text alone. steamAppIdByName sits on top of the search and compares titles in two passes
 * over its hits. Library artwork addresses are composed from the app id without any request.
 */
#include "games/web/steamstore.h"

#include <charconv>
#include <cstdint>

#include "base/http/httpclient.h"
#include "games/stores/mainexe.h"
#include "games/stores/steamclient.h"
#include "games/web/titles.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {

std::string idText(const json& item) { return std::to_string(remoteInteger(item, "id", 0)); }

// The value of a decimal text; 0 for anything else (signs, blanks, overflow).
std::uint64_t appIdNumber(const std::string& id) {
  // from_chars stops at the first character it can't use and still reports success, so the end
  // must be compared too: "12x" reads 12, stops at the x and gives 0.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size() ? n : 0;
}

}  // namespace

json steamSearchHitsFrom(std::string_view body) {
  // A body that was refused or didn't parse comes back as a discarded value, which is no object
  // either, so the one check below covers both cases.
  const json answer = parseRemoteJson(body);
  json hits = json::array();
  if (!answer.is_object()) return hits;
  for (const json& item : answer.value("items", json::array())) {
    hits.push_back({{"appId", idText(item)}, {"name", item.value("name", std::string())}});
  }
  return hits;
}

json steamStoreSearch(const std::string& name) {
  const std::string url = webServiceBase(WebService::SteamStore) + "/api/storesearch/?term=" +
                          urlEncode(normalizeTitle(name)) + "&l=english&cc=US";
  const HttpResult r = webGet(url, kMaxJsonAnswer);
  if (r.status != 200) return json::array();
  return steamSearchHitsFrom(r.body);
}

std::string steamStoreItemsRequest(const std::vector<std::string>& appIds) {
  json ids = json::array();
  // An unusable id stays in the list as 0 and keeps its position; the request doesn't fail because
  // of it.
  for (const std::string& id : appIds) ids.push_back({{"appid", appIdNumber(id)}});
  const json request = {{"context", {{"country_code", "US"}, {"language", "english"}}},
                        {"data_request", {{"include_assets", true}, {"include_basic_info", true}}},
                        {"ids", ids}};
  // Compact; the keys of an object are kept sorted.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

json steamStoreItemsFrom(std::string_view body) {
  const json answer = parseRemoteJson(body);
  json items = json::object();
  if (!answer.is_object()) return items;
  const json response = answer.value("response", json::object());
  for (const json& item : response.value("store_items", json::array())) {
    const json assets = item.value("assets", json::object());
    const std::string format = assets.value("asset_url_format", std::string());
    bool isDlc = remoteInteger(item, "type", 0) != 0;
    // A non-zero type settles the question. For type 0 or a missing type, a parent_appid in
    // related_items decides, whatever its value is.
    if (!isDlc) {
      const auto related = item.find("related_items");
      isDlc = related != item.end() && related->is_object() && related->contains("parent_appid");
    }
    // Assigning by id means that a later item with the same id replaces the earlier one. Items
    // without an id share the key "0".
    items[idText(item)] = {{"name", item.value("name", std::string())},
                           {"cover", formatSteamAssetUrl(format, assets.value("library_capsule", std::string()))},
                           {"hero", formatSteamAssetUrl(format, assets.value("library_hero", std::string()))},
                           {"isDlc", isDlc}};
  }
  return items;
}

json steamStoreItems(const std::vector<std::string>& appIds) {
  if (appIds.empty()) return json::object();
  const std::string url = webServiceBase(WebService::SteamApi) +
                          "/IStoreBrowseService/GetItems/v1/?input_json=" + urlEncode(steamStoreItemsRequest(appIds));
  const HttpResult r = webGet(url, kMaxJsonAnswer);
  if (r.status != 200) return json::object();
  return steamStoreItemsFrom(r.body);
}

json formatSteamAssetUrl(const std::string& format, const std::string& fileName) {
  if (format.empty() || fileName.empty()) return nullptr;
  std::string path = format;
  static constexpr std::string_view kPlaceholder = "${FILENAME}";
  // The placeholder has 11 characters, so a format of 10 or fewer can't contain it and goes into
  // the address unchanged.
  if (path.size() > 10) {
    if (const auto at = path.find(kPlaceholder); at != std::string::npos)
      path.replace(at, kPlaceholder.size(), fileName);
  }
  return webServiceBase(WebService::SteamAssets) + "/store_item_assets/" + path;
}

namespace {

std::vector<std::string> libraryUrls(const std::string& appId, const char* file) {
  // The id becomes a path segment without percent-encoding, so the digits check has to come before
  // the addresses are put together.
  if (!isSteamAppId(appId)) return {};
  return {webServiceBase(WebService::SteamAssets) + "/store_item_assets/steam/apps/" + appId + "/" + file,
          webServiceBase(WebService::SteamArt) + "/steam/apps/" + appId + "/" + file};
}

}  // namespace

std::vector<std::string> steamCoverUrls(const std::string& appId) { return libraryUrls(appId, "library_600x900.jpg"); }
std::vector<std::string> steamHeroUrls(const std::string& appId) { return libraryUrls(appId, "library_hero.jpg"); }

std::string steamAppIdByName(const std::string& name) {
  const std::string target = normalizeTitle(name);
  const std::string targetKey = titleKey(target);
  // An empty key could equal the key of a hit without ASCII letters or digits, so it must be
  // turned away before the comparison below.
  if (targetKey.empty()) return {};
  const json hits = steamStoreSearch(name);
  // The exact pass runs through the whole list before the loose one starts, so an equal title far
  // down beats a similar one at the top. Both members can be read unchecked because
  // steamSearchHitsFrom sets them on each hit.
  for (const json& hit : hits) {
    if (titleKey(hit["name"].get_ref<const std::string&>()) == targetKey) return hit["appId"].get<std::string>();
  }
  for (const json& hit : hits) {
    if (titlesMatch(normalizeTitle(hit["name"].get_ref<const std::string&>()), target))
      return hit["appId"].get<std::string>();
  }
  return {};
}

}  // namespace vxshell
