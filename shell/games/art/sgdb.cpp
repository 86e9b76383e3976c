// The pieces of SteamGridDB's answers.
#include <cstdint>
#include <string>

#include "games/art/storesearch.h"
#include "games/web/titles.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {
constexpr std::size_t kSgdbGames = 2;
// A missing key gives an empty string, but a value of another type, null included, throws, as does
// an obj that is no object.
std::string text(const json& obj, const char* key) { return obj.value(key, std::string()); }

}  // namespace

json sgdbAnswerData(int status, std::string_view body) {
  if (status != 200) return nullptr;
  const json answer = parseRemoteJson(body);
  if (!answer.is_object()) return nullptr;
  const auto success = answer.find("success");
  // The type is checked before the value is read, since get<bool> throws on another type; such an
  // answer counts as failed.
  if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) return nullptr;
  const auto data = answer.find("data");
  return data == answer.end() ? json(nullptr) : *data;
}

json sgdbMatchedGames(const json& games, const std::string& target) {
  json matched = json::array();
  if (!games.is_array()) return matched;
  for (const json& game : games) {
    // The limit counts matches, not entries looked at, so unmatched games ahead of them take no
    // place.
    if (matched.size() == kSgdbGames) break;
    const std::string name = text(game, "name");
    if (!titlesMatch(normalizeTitle(name), target)) continue;
    // The number becomes decimal text because searchSgdb joins it into a request path.
    matched.push_back({{"id", std::to_string(remoteInteger(game, "id", 0))}, {"name", name}});
  }
  return matched;
}

std::string sgdbImageUrl(const json& image) { return text(image, "url"); }

}  // namespace vxshell
