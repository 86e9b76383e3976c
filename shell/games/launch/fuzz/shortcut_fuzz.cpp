// Shortcut files as they come from disk: shell links and desktop entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/launch/shortcut.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)shellLinkTarget(bytes);
  if (const auto entry = parseDesktopEntry(bytes)) (void)desktopExecArguments(entry->exec);
  (void)desktopExecArguments(bytes);
  return 0;
}

}  // namespace vxshell
