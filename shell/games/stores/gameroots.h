// The places of the file system where the store scanners look, and the
// file-system rules that differ between the platforms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// Roots of the drives that hold store install folders: on Windows "C:\" to
// "Z:\" for the letters of the logical-drive mask, "C:\" alone when none is
// set; on Linux the mount points of local file systems, "/" first.
std::vector<std::string> installDriveRoots();
// Roots searched for the "XboxGames" folder: on Windows every letter "A:\" to
// "Z:\" of the mask (none when the mask is empty); on Linux the same mount
// points as above.
std::vector<std::string> xboxDriveRoots();
// The folder of Epic's install manifests; "" where the launcher has none.
std::string epicManifestFolder();

// Drive roots of a logical-drive mask, letters `first` to 'Z', "C:\" when none
// is set and `fallbackC` is true.
std::vector<std::string> driveRootsOfMask(std::uint32_t mask, char first, bool fallbackC);
// The mount points of local (disk) file systems in a /proc/self/mountinfo
// text: octal escapes undone, each once, in the text's order with "/" first.
std::vector<std::string> localMountPoints(std::string_view mountinfo);

// UTF-8 text <-> file-system paths without loss: the bytes themselves on
// Linux, UTF-16 on Windows.
std::filesystem::path scanPath(const std::string& utf8);
std::string scanText(const std::filesystem::path& path);

// A path as results show it: on Windows every slash becomes a backslash; on
// Linux it stays as it is (a backslash is a legal character of a name there).
std::string platformSeparators(std::string path);

// Besides the .exe files, an executable that starts a game natively on this
// platform: on Linux a regular file with an execute bit that begins with an
// ELF header; never on Windows.
bool isNativeExecutable(const std::filesystem::directory_entry& entry);

}  // namespace vxshell
