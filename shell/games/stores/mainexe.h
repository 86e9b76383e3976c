// The file that starts a game inside its install folder: the executables of
// the folder and of two levels of subfolders, without installers,
// redistributables, crash reporters, anti-cheat services, launchers and the
// like, ranked by how well the file name matches the title, then by size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

struct ExeCandidate {
  std::string name;              // last path component (UTF-8)
  std::filesystem::path path;
  std::uint64_t size = 0;        // 0 when the size cannot be read
  bool native = false;           // a native executable without the ".exe" name
};

// A listing that was opened broke while it was read.
struct ListingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The matching key of a title: its ASCII letters and digits, lower-cased.
std::string titleKey(std::string_view text);

// True when a folder of this name is never entered by the search, and when a
// file of this name is never a candidate.
bool isExcludedFolderName(const std::string& name);
bool isExcludedExeName(const std::string& name);

// Appends the candidates of `folder` (depth 0 for the game folder) and,
// depth first, of its subfolders up to depth 2. A folder that cannot be opened
// adds nothing; throws ListingError when an opened listing breaks.
void findExecutables(const std::filesystem::path& folder, int depth, std::vector<ExeCandidate>& out);

// The chosen executable's full path (UTF-8), "" when the folder holds no
// candidate. An empty title stands for the folder's own name. Throws
// ListingError as findExecutables does.
std::string mainExecutableOf(const std::string& folder, const std::string& title);

}  // namespace vxshell
