/*
 * Downloads an image address and turns the body into a data URL when the given rule accepts it.
 * Address check, GET, status and body rule run in that order, and a refusal at one of them gives
 * null.
 */
#include "games/art/images.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

json downloadImage(ImageRule rule, const std::string& address) {
  if (!isWebImageUrl(address)) return nullptr;
  const HttpResult r = webGet(address, kMaxImageAnswer);
  if (r.status != 200) return nullptr;
  const std::string type = acceptedImageType(rule, r.body);
  if (type.empty()) return nullptr;
  return imageDataUrl(type, r.body);
}

json firstImageDataUrl(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    if (address.empty()) continue;
    json image = downloadImage(ImageRule::StoreJpeg, address);
    // A refused address comes back as null, not as a string, so the loop moves on to the next one.
    if (image.is_string()) return image;
  }
  return nullptr;
}

json imageToDataUrl(const std::string& address) { return downloadImage(ImageRule::GridImage, address); }
json fetchImageUrl(const std::string& address) { return downloadImage(ImageRule::PageImage, address); }

}  // namespace vxshell
