// Steam's text files as they come from disk: parsed, searched, and walked for
// library folders and registry values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games/stores/steamclient.h"
#include "games/stores/vdf.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseVdf(text);
  (void)vdfValue(text, "name");
  (void)vdfLibraryPaths(text);
  (void)steamRegistryFileValue(text, "440", "Running");
  return 0;
}

}  // namespace vxshell
