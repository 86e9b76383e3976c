// The image data URLs that the page hands to "store-media".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/media/media.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)decodeImageDataUrl(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace vxshell
