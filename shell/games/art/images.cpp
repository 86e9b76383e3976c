/*
 * Decides from a body's size and leading bytes whether a rule accepts it, and writes bytes as a
 * Base64 data URL. The returned media type comes from the byte test that matched; an empty string
 * means refusal.
 */
#include "games/art/images.h"

#include "base/fileutil.h"

namespace vxshell {

namespace {

bool at(std::string_view body, std::size_t offset, unsigned char a, unsigned char b) {
  // The size test comes first so that a short body is not read past its end: offset 8 needs at
  // least 10 bytes.
  return body.size() >= offset + 2 && static_cast<unsigned char>(body[offset]) == a &&
         static_cast<unsigned char>(body[offset + 1]) == b;
}
bool jpeg(std::string_view body) { return at(body, 0, 0xFF, 0xD8); }
bool png(std::string_view body) { return at(body, 0, 0x89, 0x50); }
bool webp(std::string_view body) { return at(body, 0, 'R', 'I') && at(body, 8, 'W', 'E'); }

}  // namespace

std::string acceptedImageType(ImageRule rule, std::string_view body) {
  switch (rule) {
    case ImageRule::StoreJpeg:
      if (body.size() > 5000 && jpeg(body)) return "image/jpeg";
      break;
    case ImageRule::GridImage:
      // The limits differ at their edges: exactly 5000 bytes fails above, exactly 1500 passes
      // here, exactly 1000 fails below.
      if (body.size() < 1500) break;
      if (jpeg(body)) return "image/jpeg";
      if (png(body)) return "image/png";
      if (webp(body)) return "image/webp";
      break;
    case ImageRule::PageImage:
      if (body.size() <= 1000) break;
      if (jpeg(body)) return "image/jpeg";
      if (png(body)) return "image/png";
      break;
  }
  return {};
}

std::string imageDataUrl(std::string_view mediaType, std::string_view bytes) {
  std::string url = "data:";
  url.append(mediaType);
  url.append(";base64,");
  url.append(base64Encode(bytes));
  return url;
}

}  // namespace vxshell
