// Fuzz target: one remote body as an image for each download's rule and as a
// SteamGridDB answer (title search and image list). Exceptions of nlohmann::json
// are the answer-shape errors that the channels turn into null.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "games/art/images.h"
#include "games/art/storesearch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vxshell;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (ImageRule rule : {ImageRule::StoreJpeg, ImageRule::GridImage, ImageRule::PageImage}) {
    const std::string type = acceptedImageType(rule, body);
    if (!type.empty() && type.rfind("image/", 0) != 0) __builtin_trap();
  }
  const nlohmann::json answer = sgdbAnswerData(200, body);
  try {
    for (const nlohmann::json& game : sgdbMatchedGames(answer, "Iron Tide")) {
      if (!game["id"].is_string() || !game["name"].is_string()) __builtin_trap();
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (answer.is_array()) {
    for (const nlohmann::json& image : answer) {
      try {
        (void)sgdbImageUrl(image);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  return 0;
}
