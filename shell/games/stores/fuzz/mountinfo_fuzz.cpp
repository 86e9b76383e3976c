// The mount table text of /proc/self/mountinfo.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/stores/gameroots.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)localMountPoints(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace vxshell
