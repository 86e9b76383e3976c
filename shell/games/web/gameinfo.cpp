/*
 * Turns a game's name or app id into a small JSON record from the Steam store, or null.
 * fetchGameInfo settles the id, checks it, makes the request and hands the body to gameInfoFrom,
 * which picks the fields without any network access. Nothing is kept between calls.
 */
#include "games/web/gameinfo.h"

#include <cstddef>

#include "games/stores/steamclient.h"
#include "games/web/steamstore.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first run of four decimal digits in the text, or "".
std::string firstFourDigits(const std::string& text) {
  // Length of the digit run ending at i. In "14. März 2021" the 14 reaches only 2 and the count
  // restarts, so 2021 is found; "Q3 12345" stops at 1234.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = isDigit(text[i]) ? run + 1 : 0;
    if (run == 4) return text.substr(i - 3, 4);
  }
  return {};
}

}  // namespace

json gameInfoFrom(std::string_view body, const std::string& appId) {
  const json answer = parseRemoteJson(body);
  if (!answer.is_object()) return nullptr;
  const auto app = answer.find(appId);
  if (app == answer.end() || !app->is_object()) return nullptr;
  const json data = app->value("data", json());
  if (!data.is_object()) return nullptr;

  // The default stands in only for a missing key. A release_date that is a string passes this line
  // and throws at the inner lookup of "date".
  const json releaseDate = data.value("release_date", json::object());
  json genres = json::array();
  for (const json& genre : data.value("genres", json::array())) {
    if (genres.size() == 4) break;
    genres.push_back(genre.value("description", std::string()));
  }
  const json developers = data.value("developers", json::array());
  const std::string developer = developers.empty() ? std::string() : developers.begin()->get<std::string>();
  return json{{"releaseYear", firstFourDigits(releaseDate.value("date", std::string()))},
              {"genres", genres},
              {"developer", developer},
              {"description", data.value("short_description", std::string())}};
}

json fetchGameInfo(const std::string& name, const std::string& givenAppId) {
  const std::string appId = givenAppId.empty() ? steamAppIdByName(name) : givenAppId;
  // The id goes into the address as it is.
  if (!isSteamAppId(appId)) return nullptr;
  const HttpResult r = webGet(webServiceBase(WebService::SteamStore) + "/api/appdetails?appids=" + appId + "&l=german",
                               kMaxJsonAnswer);
  if (r.status != 200) return nullptr;
  return gameInfoFrom(r.body, appId);
}

}  // namespace vxshell
