/*
 * Works out where games may be installed: Windows drive roots from a bit mask, and Linux mount
 * points from the text of mountinfo. The mount table is taken line by line, split into fields,
 * filtered by file system type and unescaped. The functions work on their arguments alone and ask
 * the system for nothing.
 */
#include "games/stores/gameroots.h"

#include <algorithm>
#include <array>

#include "base/fileutil.h"

namespace vxshell {

std::vector<std::string> driveRootsOfMask(std::uint32_t mask, char first, bool fallbackC) {
  std::vector<std::string> roots;
  for (char letter = first; letter <= 'Z'; ++letter) {
    if (mask & (1u << (letter - 'A'))) roots.push_back(std::string(1, letter) + ":\\");
  }
  if (roots.empty() && fallbackC) roots.push_back("C:\\");
  return roots;
}

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes of a path as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit up to 3 keeps the value within a byte; \040 gives 4 * 8 = 32, a blank.
      // Anything else is copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// File systems on which games are installed: those of disks, not the kernel's
// own (proc, sysfs, cgroup), memory (tmpfs), images (squashfs) or the network.
bool isLocalDiskFs(std::string_view type) {
  static constexpr std::array<std::string_view, 15> kTypes = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs", "vfat",
      "exfat", "ntfs", "ntfs3", "fuseblk", "zfs", "bcachefs"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// The views point into line and are valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> localMountPoints(std::string_view mountinfo) {
  std::vector<std::string> points;
  bool root = false;
  while (!mountinfo.empty()) {
    const std::size_t nl = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> f = fields(line);
    // The number of optional fields varies, so the type is found from the lone dash, not by a
    // fixed index.
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end() || dash - f.begin() < 6) continue;
    if (!isLocalDiskFs(*(dash + 1))) continue;
    // Unescaped only after the split, or a blank in the path would cut it in two.
    std::string point = unescapeMountField(f[4]);
    if (point.empty() || point[0] != '/') continue;
    if (point == "/") {
      root = true;
      continue;
    }
    if (std::find(points.begin(), points.end(), point) == points.end()) points.push_back(std::move(point));
  }
  // The root leads the list wherever the table had it.
  if (root) points.insert(points.begin(), "/");
  return points;
}

std::string platformSeparators(std::string path) {
  if (kPathSeparator == '\\') std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace vxshell
