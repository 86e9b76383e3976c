/*
 * Decides where each web service is reached and how its answers are read. webServiceBase gives the
 * origin that callers extend to a full address, webGet fetches it under the common time-out, and
 * parseRemoteJson checks size and nesting before it parses. remoteInteger then reads numbers from
 * the parsed objects without overflow. Nothing is kept between calls, and the environment is read
 * afresh each time.
 */
#include "games/web/webservices.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vxshell {

namespace {

struct ServiceAddress {
  const char* env;
  const char* origin;
};

ServiceAddress addressOf(WebService s) {
  switch (s) {
    case WebService::SteamStore: return {"VARNIX_STEAM_STORE_URL", "https://store.steampowered.com"};
    case WebService::SteamApi: return {"VARNIX_STEAM_API_URL", "https://api.steampowered.com"};
    case WebService::SteamAssets: return {"VARNIX_STEAM_ASSETS_URL", "https://shared.akamai.steamstatic.com"};
    case WebService::SteamArt: return {"VARNIX_STEAM_ART_URL", "https://steamcdn-a.akamaihd.net"};
    case WebService::MsStore: return {"VARNIX_MSSTORE_URL", "https://storeedgefd.dsx.mp.microsoft.com"};
    case WebService::SteamGridDb: return {"VARNIX_SGDB_URL", "https://www.steamgriddb.com"};
  }
  // Reached only for a value outside the enumerators; a new service needs its own case above.
  return {"", ""};
}

// Outside a string: the deepest nesting of arrays and objects, stopping once
// the limit is passed.
bool nestingWithin(std::string_view text, int limit) {
  // Brackets inside strings don't count, so a title full of them can't use up the limit. With a
  // limit of 128, the 129th open bracket ends the scan.
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote doesn't end the string and
      // an escaped backslash doesn't hide the quote behind it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

const char* webServiceEnvName(WebService s) { return addressOf(s).env; }

std::string webServiceBase(WebService s) {
  const ServiceAddress a = addressOf(s);
  const char* env = std::getenv(a.env);
  std::string base = env ? std::string(env) : std::string();
  UrlParts parts;
  // An unset or empty variable and a text that splitHttpUrl refuses all fall back to the built-in
  // origin.
  if (base.empty() || !splitHttpUrl(base, parts)) return a.origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpResult webGet(const std::string& url, std::size_t maxBody, const std::string& extraHeaders) {
  return httpGet(url, extraHeaders, kWebTimeoutMs, maxBody);
}

nlohmann::json parseRemoteJson(std::string_view body) {
  if (body.size() > kMaxJsonAnswer || !nestingWithin(body, kMaxJsonDepth))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  // The final false turns exceptions off, so malformed text gives a discarded value.
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

std::int64_t remoteInteger(const nlohmann::json& obj, const char* key, std::int64_t def) {
  if (!obj.is_object()) return obj.value(key, def);  // throws: no object
  const auto it = obj.find(key);
  if (it == obj.end()) return def;
  // Checked first because a plain conversion would turn values above the signed maximum into
  // negative numbers.
  if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isnan(d)) return 0;
    // Converting a double outside the 64-bit range is undefined. The bound lies a little below
    // 2^63 (about 9.223e18), so 9.21e18 already gives the maximum.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return it->get<std::int64_t>();  // integers; throws for the other types
}

bool isWebImageUrl(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace vxshell
