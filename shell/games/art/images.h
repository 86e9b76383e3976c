// Web images as data URLs: the downloads that turn an image address into
// "data:<type>;base64,<bytes>". Bodies are judged by their size and their first
// bytes, never by what the server says they are; an address that is not
// http:// or https:// (exact spelling) is refused without a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace vxshell {

// What a download accepts of a status-200 body.
enum class ImageRule {
  StoreJpeg,   // Steam covers and heroes: more than 5000 bytes of JPEG
  GridImage,   // SteamGridDB: 1500 bytes or more of JPEG, PNG or WebP
  PageImage,   // an address the page hands in: more than 1000 bytes of JPEG or PNG
};

// The media type ("image/jpeg", "image/png", "image/webp") that the rule
// grants the body, or "" when the body is refused.
std::string acceptedImageType(ImageRule rule, std::string_view body);

// "data:" + type + ";base64," + the Base64 text of the bytes.
std::string imageDataUrl(std::string_view mediaType, std::string_view bytes);

// One GET of the address (15 s) judged by the rule: the data URL, or null.
nlohmann::json downloadImage(ImageRule rule, const std::string& address);

// The first address of the list whose image passes the Steam rule; empty
// addresses are skipped without a request. Null when none passes.
nlohmann::json firstImageDataUrl(const std::vector<std::string>& addresses);

// The SteamGridDB rule and the page's rule on one address.
nlohmann::json imageToDataUrl(const std::string& address);
nlohmann::json fetchImageUrl(const std::string& address);

}  // namespace vxshell
