// The page's image search: lists of ready images (data URLs) from the Steam
// store, the Microsoft Store and SteamGridDB for one search term. Each
// candidate is {"source", "name", "cover"}; Steam's also carry "appId". In the
// hero kind "cover" holds the hero image.
#pragma once

#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vxshell {

// At most 12 matching store hits; add-ons and hits without an image are left
// out; heroes that equal an earlier one are dropped.
nlohmann::json searchSteam(const std::string& term, bool hero);

// The images of the first 4 matching hits (a failed download still counts).
nlohmann::json searchMsStoreCovers(const std::string& term);

// The "data" member of a successful SteamGridDB answer to GET
// <base>/api/v2<path> with the user's key as bearer token; null otherwise. The
// key goes into the request header only: never into a log, a URL or a reply.
// A key with a blank, a control character or a non-ASCII byte is not sent:
// null without a request.
nlohmann::json sgdbGet(const std::string& path, const std::string& key);

// The pieces of a SteamGridDB answer, for sgdbGet and searchSgdb: the "data"
// member of a status-200 JSON object whose "success" is true (else null); the
// first two games of a title search whose names match the normalised target,
// as {"id": decimal text, "name"}; the "url" of one listed image ("" for none).
// An element of another shape than an object throws nlohmann::json's
// exceptions, which the channel answers with null.
nlohmann::json sgdbAnswerData(int status, std::string_view body);
nlohmann::json sgdbMatchedGames(const nlohmann::json& games, const std::string& target);
std::string sgdbImageUrl(const nlohmann::json& image);

// Images of the first two matching SteamGridDB games, at most 8 in all; kind
// "hero" asks for heroes, anything else for covers. An empty key makes no
// request and gives the empty list.
nlohmann::json searchSgdb(const std::string& term, const std::string& kind, const std::string& key);

}  // namespace vxshell
