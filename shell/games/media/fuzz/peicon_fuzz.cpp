// A Windows program as it comes from a game folder: its icon group read from
// the resources, then its best image turned into PNG.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/media/peicon.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto ico = exeIconFile(src)) (void)bestIconPng(*ico);
  return 0;
}

}  // namespace vxshell
