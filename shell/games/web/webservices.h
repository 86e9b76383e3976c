// The web services that the game library asks for store hits, artwork and game
// information: where each one is reached, and the rules for everything that
// comes back from them. Every answer is treated as hostile: bounded in size
// and nesting before it is parsed, parsed without exceptions, and addresses
// taken from it are fetched only when they are plain web addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/http/httpclient.h"

namespace vxshell {

enum class WebService {
  SteamStore,   // store search and app details
  SteamApi,     // the Web API's store browse call
  SteamAssets,  // the store-assets image host
  SteamArt,     // the artwork image host
  MsStore,      // the Microsoft Store search
  SteamGridDb,  // SteamGridDB (its API lives under /api/v2 of this origin)
};

// The service's origin ("https://host" or, for tests, "http://127.0.0.1:port"),
// without a trailing slash: the environment variable webServiceEnvName(s) when
// it holds an http or https URL, else the real service.
std::string webServiceBase(WebService s);
// VARNIX_STEAM_STORE_URL, VARNIX_STEAM_API_URL, VARNIX_STEAM_ASSETS_URL,
// VARNIX_STEAM_ART_URL, VARNIX_MSSTORE_URL, VARNIX_SGDB_URL.
const char* webServiceEnvName(WebService s);

// Time-out of every request to the services and their image hosts.
constexpr int kWebTimeoutMs = 15000;
// Largest answer body that is parsed as JSON, and largest image body that is
// turned into a data URL; the transfer of a bigger one is ended and the
// request counts as failed.
constexpr std::size_t kMaxJsonAnswer = 8u << 20;
constexpr std::size_t kMaxImageAnswer = 16u << 20;
// Deepest nesting of arrays and objects accepted in an answer.
constexpr int kMaxJsonDepth = 128;

// GET with the services' time-out and at most maxBody bytes of answer
// (kMaxJsonAnswer or kMaxImageAnswer); a longer answer gives status 0.
HttpResult webGet(const std::string& url, std::size_t maxBody, const std::string& extraHeaders = std::string());

// The JSON of an answer body, or a discarded value (is_discarded()) when the
// body is larger than kMaxJsonAnswer, nests deeper than kMaxJsonDepth or does
// not parse. Never throws.
nlohmann::json parseRemoteJson(std::string_view body);

// An integer member of an answer object (def when missing). Fractions are
// cut, numbers beyond the 64-bit range clamped; a member of another type
// throws nlohmann::json::exception, as does an obj that is no object.
std::int64_t remoteInteger(const nlohmann::json& obj, const char* key, std::int64_t def);

// True for an address that begins with "http://" or "https://", exactly so
// (scheme in lower case): the only image addresses from a remote answer that
// are fetched at all. A Steam app id enters an address or a path only when
// isSteamAppId (games/stores/steamclient.h) holds.
bool isWebImageUrl(std::string_view url);

}  // namespace vxshell
