// Cover art of one game: Steam's portrait library cover and its wide hero
// image as JPEG data URLs, with the Microsoft Store as the cover's fallback.
// Nothing is cached; every call downloads afresh.
#pragma once

#include <string>
#include <nlohmann/json.hpp>

namespace vxshell {

// The app id when it is empty: the Steam store search's best hit for the name.
// Null when there is no app id, the app id is not made of digits, or no
// candidate image passes.
nlohmann::json fetchCover(const std::string& name, const std::string& appId);
nlohmann::json fetchHero(const std::string& name, const std::string& appId);

// The image of the first Microsoft Store hit whose title matches the name;
// null when there is none or its download fails (later hits are not tried).
nlohmann::json msStoreCoverFor(const std::string& name);

}  // namespace vxshell
