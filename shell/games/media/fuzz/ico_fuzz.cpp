// An .ico file: its directory, PNG headers and DIB images.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/media/peicon.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)bestIconPng(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace vxshell
