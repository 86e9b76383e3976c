/*
 * Linux rules for the store scan: drive roots come from the kernel's mount table, paths keep their
 * raw bytes, and a native game is recognised by its mode and first bytes.
 */
#include "games/stores/gameroots.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fileutil.h"

namespace vxshell {

std::vector<std::string> installDriveRoots() {
  std::vector<std::string> roots = localMountPoints(readTextFile("/proc/self/mountinfo"));
  // Callers get at least one root even when the table yields no local file system.
  if (roots.empty()) roots.push_back("/");
  return roots;
}

std::vector<std::string> xboxDriveRoots() { return installDriveRoots(); }

// Epic's launcher does not run on Linux; games of its store run in Wine
// prefixes that it does not register.
std::string epicManifestFolder() { return std::string(); }

std::filesystem::path scanPath(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string scanText(const std::filesystem::path& path) { return path.native(); }

bool isNativeExecutable(const std::filesystem::directory_entry& entry) {
  struct stat st;
  // stat follows links, so a link to a program counts; one execute bit of the three is enough.
  if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

}  // namespace vxshell
