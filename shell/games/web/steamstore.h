// The Steam store's public web services: the store search, the store browse
// call of the Web API (names, kinds and artwork of apps) and the fixed artwork
// addresses on Steam's image hosts. No state, no cache: every call asks afresh.
//
// Failed requests, other statuses and bodies that are no JSON object give the
// empty value of the call. A member of the wrong JSON type where an object or
// a string is needed throws nlohmann::json::exception out of the call (the
// invoking channel answers null).
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace vxshell {

// Store search of the name (normalised, then percent-encoded): the hits
// [{"appId": decimal text, "name": store title}] in the service's order;
// [] on failure.
nlohmann::json steamStoreSearch(const std::string& name);
// The hits of one store search answer body.
nlohmann::json steamSearchHitsFrom(std::string_view body);

// The browse call for the given app ids (decimal text; anything else asks for
// app 0): {"<id>": {"name", "cover" (URL or null), "hero" (URL or null),
// "isDlc"}} for every app the service returned; {} on failure, and for no ids
// without a request.
nlohmann::json steamStoreItems(const std::vector<std::string>& appIds);
// The request object of the browse call, serialised as it is sent (before
// percent-encoding).
std::string steamStoreItemsRequest(const std::vector<std::string>& appIds);
// The items of one browse call answer body.
nlohmann::json steamStoreItemsFrom(std::string_view body);

// The store-item asset URL of an asset format and a file name: the format with
// its first "${FILENAME}" replaced (only in a format longer than 10
// characters) behind the store-assets host's "/store_item_assets/"; null when
// either is empty.
nlohmann::json formatSteamAssetUrl(const std::string& format, const std::string& fileName);

// The library cover (600x900) and library hero addresses of an app: the
// store-assets host's form first, then the artwork host's. Empty for an app
// id that is not all digits.
std::vector<std::string> steamCoverUrls(const std::string& appId);
std::vector<std::string> steamHeroUrls(const std::string& appId);

// The app id of the store search's best hit for a game name: the first hit
// whose title has the name's key, else the first hit whose normalised title
// matches; "" when none does, and without a request when the normalised name
// has no ASCII letter or digit.
std::string steamAppIdByName(const std::string& name);

}  // namespace vxshell
