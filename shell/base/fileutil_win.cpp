/*
 * Implements file and folder helpers on the Win32 API. Paths arrive as narrow strings and pass
 * through toWide before a system call; paths read from the system come back through toUtf8.
 * Failures show in the return value, where there is one, as an empty string, false or a
 * WriteStage. Writing fills a temporary file that then replaces the target, and the folder lookups
 * start from environment variables.
 */
#include "base/fileutil.h"

#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <cwctype>

#include "base/fileutil_os.h"

namespace vxshell {

const char kPathSeparator = '\\';
const char* const kPathSeparators = "\\/";

namespace fileutil_os {

// The target is touched only by the final move, so a failed write leaves its old content in place.
// tmp must be on the same volume as target, because the move is not allowed to copy. err has a
// meaning only when the result is not Ok: a retry that succeeds leaves the earlier error in it.
WriteStage replaceFile(const std::string& target, const std::string& tmp, std::string_view content,
                       unsigned long& err, bool /*ownerOnly: the user's folders inherit a per-user ACL*/) {
  const std::wstring wtmp = toWide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    return WriteStage::Open;
  }
  const char* p = content.data();
  std::size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    // WriteFile takes a 32-bit count, so larger content goes out in pieces of at most 1 GiB; a
    // plain cast of 5 GiB would keep only the low 32 bits.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    // Zero bytes written counts as a failure, since the loop would otherwise never end.
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
      ok = false;
      break;
    }
    p += written;
    left -= written;
  }
  // The data must reach the disk before the move gives it the target's name; otherwise a power
  // loss could leave the new name on incomplete content.
  if (ok && !FlushFileBuffers(h)) ok = false;
  if (!ok) {
    // Read first, because the two calls below can overwrite the thread's last error.
    err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return WriteStage::Write;
  }
  CloseHandle(h);
  // A reader (the page, a virus scanner, another thread) that has the target
  // open makes the replacement fail for a moment; try again briefly before
  // giving up, so that a read never costs a write.
  const std::wstring wtarget = toWide(target);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wtmp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return WriteStage::Ok;
    err = GetLastError();
    // Only the two errors that an open handle causes are retried. Attempts 0 to 9 wait 1 ms and 10
    // to 49 wait 10 ms, so the 51 tries ask for about 410 ms of sleep in total.
    if (attempt >= 50 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) break;
    Sleep(attempt < 10 ? 1 : 10);
  }
  DeleteFileW(wtmp.c_str());
  return WriteStage::Move;
}

}  // namespace fileutil_os

// A file that cannot be opened and an empty file both give an empty string; a read error ends the
// loop and returns what was read so far.
std::string readTextFile(const std::string& path) {
  std::string out;
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  LARGE_INTEGER size{};
  // The size is only a hint for the allocation. The loop reads to the end, so a file that grows
  // meanwhile is still read correctly.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31))
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

bool isAbsolutePath(std::string_view path) {
  // Drive-absolute only: "C:\..." or "C:/...". "C:foo" is relative to the
  // drive's current folder, "\foo" to the current drive; UNC paths are refused.
  return path.size() >= 4 && std::iswalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/') && path.find('\0') == std::string_view::npos;
}

bool fileExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dirExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(toWide(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so without the first test a
  // missing path would pass for a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool removeFile(const std::string& path) { return DeleteFileW(toWide(path).c_str()) != 0; }

namespace {

// On success the call returns the length without the terminator, so 259 characters still fit; for
// a longer value it returns the size needed, and the value is dropped rather than cut.
std::string envValue260(const char* name) {
  wchar_t buf[260];
  const DWORD n = GetEnvironmentVariableW(toWide(name).c_str(), buf, 260);
  if (n == 0 || n >= 260) return {};  // absent, empty or too long for the buffer
  return toUtf8(std::wstring_view(buf, n));
}

}  // namespace

// The environment variable wins when it is set and fits; a null envVar goes straight to the
// shell's known folder.
std::string knownFolderPath(const char* envVar, KnownFolder folder) {
  std::string v = envVar ? envValue260(envVar) : std::string();
  if (!v.empty()) return v;
  PWSTR p = nullptr;
  const KNOWNFOLDERID& id = folder == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = toUtf8(p);
  if (p) CoTaskMemFree(p);
  return out;
}

std::string appDataDir() {
  const std::string base = knownFolderPath("APPDATA", KnownFolder::RoamingAppData);
  // Without this test the result would be "\varnix", a folder at the root of the current drive.
  if (base.empty()) return {};
  return base + "\\varnix";
}

std::string localAppDataDir() { return knownFolderPath("LOCALAPPDATA", KnownFolder::LocalAppData); }

std::string legacyDataDir() {
  wchar_t buf[260];
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, 260);
  const std::string base = (n > 0 && n < 260) ? toUtf8(std::wstring(buf, n)) : std::string();
  return base + "\\korvane";
}

// Trailing separators are cut, but three characters always stay: "C:\Temp\" becomes "C:\Temp",
// while "C:\" keeps its slash because "C:" means the drive's current folder.
std::string tempDir() {
  std::string t = envValue260("TEMP");
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

void ensureParentDir(const std::string& path) {
  const auto slash = path.rfind('\\');
  if (slash == std::string::npos) return;
  const std::string dir = path.substr(0, slash);
  if (dir.empty() || dirExists(dir)) return;
  // Creates missing intermediate folders as well. The result is ignored, so a caller notices a
  // failure only when it uses the path.
  SHCreateDirectoryExW(nullptr, toWide(dir).c_str(), nullptr);
}

std::string fileSha256Hex(const std::string& path) {
  // Sharing only reads keeps writers out while the digest is computed; if someone already has the
  // file open for writing, the open fails and the result is empty.
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string result;
  if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::string buf(65536, '\0');
    bool ok = true;
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        ok = false;  // a digest of part of the file would be a wrong answer
        break;
      }
      if (n == 0) break;
      if (!BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), n, 0))) {
        ok = false;
        break;
      }
    }
    unsigned char md[32];
    if (ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, md, sizeof md, 0))) result = hexEncode(md, sizeof md);
  }
  // Both handles start as null, so this cleanup fits whichever step failed; the hash goes before
  // the provider it was made from.
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  CloseHandle(h);
  return result;
}

std::string currentExecutablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A return equal to the buffer size means that the path was cut off, so it is rejected.
  if (n == 0 || n >= buf.size()) return std::string();
  buf.resize(n);
  return toUtf8(buf);
}

}  // namespace vxshell
