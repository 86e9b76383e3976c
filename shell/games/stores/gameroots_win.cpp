/*
 * Windows rules for the store scan: roots come from the logical-drive mask, and paths are
 * converted between UTF-8 and UTF-16.
 */
#include "games/stores/gameroots.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

std::vector<std::string> installDriveRoots() {
  // Bit 0 of the mask stands for A:. A mask of 0, also the call's failure result, gives "C:\" here
  // but no root for Xbox.
  return driveRootsOfMask(static_cast<std::uint32_t>(GetLogicalDrives()), 'C', true);
}

std::vector<std::string> xboxDriveRoots() {
  return driveRootsOfMask(static_cast<std::uint32_t>(GetLogicalDrives()), 'A', false);
}

std::string epicManifestFolder() { return "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests"; }

std::filesystem::path scanPath(const std::string& utf8) { return std::filesystem::path(toWide(utf8)); }
std::string scanText(const std::filesystem::path& path) { return toUtf8(path.native()); }

bool isNativeExecutable(const std::filesystem::directory_entry&) { return false; }

}  // namespace vxshell
