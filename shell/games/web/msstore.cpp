/*
 * Searches the Microsoft Store for a title and downloads store images as data URLs. A search
 * normalises and encodes the name, fetches one answer and reduces it to names with image addresses
 * in msStoreHitsFrom. A download takes such an address and tries it with size parameters first,
 * then as given.
 */
#include "games/web/msstore.h"

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "games/web/titles.h"
#include "games/web/webservices.h"

namespace vxshell {

using nlohmann::json;

namespace {

constexpr std::size_t kMinStoreImage = 3000;

// The store image of one result: its first "Poster", else its first "BoxArt",
// else its first image; nullptr when it has none.
const json* chosenImage(const json& images) {
  // One full pass for each wanted type, so a Poster late in the list still wins over an earlier
  // BoxArt.
  for (const char* wanted : {"Poster", "BoxArt"}) {
    for (const json& image : images) {
      if (image.value("ImageType", std::string()) == wanted) return &image;  // throws for a non-object
    }
  }
  if (images.is_array() && !images.empty()) return &images.front();
  return nullptr;
}

bool usableImage(const HttpResult& r) {
  // The limit is exclusive: 3000 bytes are refused, 3001 pass.
  return r.status == 200 && r.body.size() > kMinStoreImage;
}

}  // namespace

json msStoreHitsFrom(std::string_view body) {
  const json answer = parseRemoteJson(body);
  json hits = json::array();
  if (!answer.is_object()) return hits;
  const json payload = answer.value("Payload", json::object());
  for (const json& result : payload.value("SearchResults", json::array())) {
    const json images = result.value("Images", json::array());
    // Points into the local images, which must therefore live as long as the pointer is used.
    const json* image = chosenImage(images);
    if (!image || !image->is_object()) continue;
    const std::string url = image->value("Url", std::string());
    // The result is dropped even if another of its images has an address; the choice is not
    // repeated.
    if (url.empty()) continue;
    hits.push_back({{"name", result.value("Title", std::string())}, {"imageUrl", url}});
  }
  return hits;
}

json searchMsStore(const std::string& name) {
  const std::string url = webServiceBase(WebService::MsStore) +
                          "/v9.0/search?query=" + urlEncode(normalizeTitle(name)) +
                          "&market=US&locale=en-us&deviceFamily=Windows.Desktop";
  const HttpResult r = webGet(url, kMaxJsonAnswer);
  if (r.status != 200) return json::array();
  return msStoreHitsFrom(r.body);
}

std::string msStoreImageUrl(const std::string& address) {
  return address + (address.find('?') == std::string::npos ? "?" : "&") + "w=600&h=900&format=jpg";
}

json downloadStoreImage(const std::string& address) {
  if (!isWebImageUrl(address)) return nullptr;
  HttpResult r = webGet(msStoreImageUrl(address), kMaxImageAnswer);
  // The second request is sent only when the first gave no usable image, so a download costs at
  // most two.
  if (!usableImage(r)) r = webGet(address, kMaxImageAnswer);
  if (!usableImage(r)) return nullptr;
  return "data:image/jpeg;base64," + base64Encode(r.body);
}

}  // namespace vxshell
