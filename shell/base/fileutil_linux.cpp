/*
 * Provides the Linux side of the file helpers: replacement writes, reads, path tests, per-user
 * folders and file digests. Folder lookups take an environment variable first and fall back to a
 * place under HOME; an empty string means that no folder is known. replaceFile reports the failing
 * stage and errno to its caller, while the other functions reduce a failure to false or an empty
 * result. Descriptors are opened with O_CLOEXEC, so programs started by the shell do not inherit
 * them.
 */
#include "base/fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

#include "base/fileutil_os.h"

namespace vxshell {

const char kPathSeparator = '/';
const char* const kPathSeparators = "/";

namespace fileutil_os {

WriteStage replaceFile(const std::string& target, const std::string& tmp, std::string_view content,
                       unsigned long& err, bool ownerOnly) {
  // The mode applies only when open creates the file, and the process umask can still take bits
  // away from it.
  const mode_t mode = ownerOnly ? 0600 : 0644;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    err = static_cast<unsigned long>(errno);
    return WriteStage::Open;
  }
  // A left-over temporary file keeps its old mode through O_CREAT: set it.
  if (ownerOnly && ::fchmod(fd, mode) != 0) {
    err = static_cast<unsigned long>(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return WriteStage::Open;
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by what was taken. EINTR
    // before any byte was written is no failure and is tried again.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = static_cast<unsigned long>(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return WriteStage::Write;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the target, or a crash
  // could leave an empty file under the target's name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    err = static_cast<unsigned long>(errno);
    ::unlink(tmp.c_str());
    return WriteStage::Write;
  }
  // rename swaps the name in one step on the same file system, which holds here because the caller
  // places the temporary file beside the target. A reader that already has the old file open keeps
  // reading the old content.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = static_cast<unsigned long>(errno);
    ::unlink(tmp.c_str());
    return WriteStage::Move;
  }
  return WriteStage::Ok;
}

}  // namespace fileutil_os

std::string readTextFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // Only a hint that saves reallocations. The file may change size after fstat, so the loop below
  // reads until read returns 0 and does not rely on st_size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isAbsolutePath(std::string_view path) {
  // "/" alone names no file and is too short. A NUL inside would cut the path short at c_str(), so
  // another file than the one checked would be opened.
  return path.size() >= 2 && path[0] == '/' && path.find('\0') == std::string_view::npos;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as a file and a dangling link
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {

std::string envValue(const char* name) {
  // An unset variable and an empty one look the same to the callers, so both lead to the default
  // folder.
  const char* v = name ? std::getenv(name) : nullptr;
  return v ? std::string(v) : std::string();
}

// mkdir -p with the given mode for the folders it creates.
bool makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  if (dirExists(dir)) return true;
  // Starts behind the leading slash so that the root itself is not created. For "/a/b" the search
  // stops at 2 and then at the end, 4, which makes "/a" and then "/a/b".
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    pos = dir.find('/', pos);
    if (pos == std::string::npos) pos = dir.size();
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    ++pos;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the result is checked
  // once more.
  return dirExists(dir);
}

// A private folder: ours, a real directory (no symlink), mode 0700.
bool privateDir(const std::string& dir) {
  // Creating first and inspecting afterwards leaves no gap in which the folder could appear
  // between a test and the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at the name itself: a symbolic link to a folder fails S_ISDIR here, where stat
  // would follow it. Ownership is checked before the mode, since only a folder of ours may be put
  // right with chmod.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string knownFolderPath(const char* envVar, KnownFolder folder) {
  std::string v = envValue(envVar);
  if (!v.empty()) return v;
  const std::string home = envValue("HOME");
  if (home.empty()) return {};
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return home + "/.config";
    case KnownFolder::LocalAppData:
      return home + "/.local/share";
  }
  return {};
}

std::string appDataDir() {
  const std::string base = knownFolderPath("XDG_CONFIG_HOME", KnownFolder::RoamingAppData);
  // A relative base would make the data folder depend on the current directory, so it counts as
  // unknown.
  if (base.empty() || base[0] != '/') return {};
  return joinPath(base, "varnix");
}

std::string localAppDataDir() {
  const std::string base = knownFolderPath("XDG_DATA_HOME", KnownFolder::LocalAppData);
  if (base.empty() || base[0] != '/') return {};
  return base;
}

std::string legacyDataDir() {
  const std::string base = knownFolderPath("XDG_CONFIG_HOME", KnownFolder::RoamingAppData);
  return base.empty() ? std::string() : joinPath(base, "korvane");
}

std::string tempDir() {
  // Evaluated on every call (tests and the environment may change it), but cheap.
  const std::string runtime = envValue("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime[0] == '/' && dirExists(runtime)) {
    const std::string dir = runtime + "/varnix";
    // When the runtime folder cannot be used, control falls through to /tmp instead of failing.
    if (privateDir(dir)) return dir;
  }
  // No runtime folder: a 0700 folder of our own under /tmp, checked to be ours,
  // so that no other user can plant or read files in it.
  const std::string dir = "/tmp/varnix-" + std::to_string(::getuid());
  if (privateDir(dir)) return dir;
  return {};
}

void ensureParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  // Without a slash there is no folder to create, and a slash at 0 means that the parent is the
  // root.
  if (slash == std::string::npos || slash == 0) return;
  makeDirs(path.substr(0, slash), 0755);
}

std::string fileSha256Hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string result;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    std::string buf(65536, '\0');
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;  // a digest of part of the file would be a wrong answer
      if (n <= 0) break;
      if (EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n)) != 1) {
        ok = false;
        break;
      }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest is returned only if the whole file was read and hashed; otherwise result stays
    // empty, which callers take as unreadable.
    if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == 32) result = hexEncode(md, len);
  }
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return result;
}

std::string currentExecutablePath() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vxshell
