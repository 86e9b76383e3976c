// The Microsoft Store's public search service: store hits with an image for a
// game title, and the download of a store image as a data URL. No state, no
// cache. Failures give the empty value; a member of the wrong JSON type throws
// nlohmann::json::exception out of the search (the channel answers null).
#pragma once

#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace vxshell {

// Search of the name (normalised, then percent-encoded): [{"name": the store's
// title, "imageUrl": its Poster image, else its BoxArt image, else its first
// image}] in the service's order, results without a usable image left out;
// [] on failure.
nlohmann::json searchMsStore(const std::string& name);
// The hits of one search answer body.
nlohmann::json msStoreHitsFrom(std::string_view body);

// The address with "w=600&h=900&format=jpg" appended ("?" or "&" before it).
std::string msStoreImageUrl(const std::string& address);

// "data:image/jpeg;base64,..." of the sized image, else of the plain address
// (each needs status 200 and more than 3000 bytes), or null. The body's format
// is not examined. An address that is not http:// or https:// is not fetched.
nlohmann::json downloadStoreImage(const std::string& address);

}  // namespace vxshell
