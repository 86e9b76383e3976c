// Epic's install manifests as they come from disk: one manifest file in a
// folder of its own, scanned by the Epic scanner.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "games/stores/scanners.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnix-epic-fuzz-" + std::to_string(getpid()));
  static const bool made = std::filesystem::create_directories(dir) || true;
  (void)made;
  std::ofstream(dir / "m.item", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  ScanRun run;
  run.places.epicManifests = dir.string();
  (void)scanEpic(run);
  return 0;
}

}  // namespace vxshell
