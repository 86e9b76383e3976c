/*
 * Reads the registry through short calls that keep no handle open after they return. Key and value
 * names go in as UTF-16 and results come back as UTF-8; failures become empty results, so callers
 * cannot tell a missing key from an unreadable one.
 */
#include "games/stores/registry.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

namespace {
HKEY rootKey(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
}  // namespace

std::vector<std::string> registrySubkeys(RegistryRoot root, const std::string& key) {
  std::vector<std::string> names;
  HKEY h = nullptr;
  if (RegOpenKeyExW(rootKey(root), toWide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // Reset on each pass, because the call replaces the buffer's capacity with the length of the
    // name it read.
    DWORD length = 256;
    // The regular end of the list arrives here as an error code too.
    if (RegEnumKeyExW(h, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(toUtf8(std::wstring_view(name, length)));
  }
  RegCloseKey(h);
  return names;
}

std::string registryString(RegistryRoot root, const std::string& key, const std::string& value) {
  wchar_t buffer[1024];
  // In bytes, not characters: 2048 for this buffer.
  DWORD size = sizeof buffer;
  if (RegGetValueW(rootKey(root), toWide(key).c_str(), toWide(value).c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                   nullptr, buffer, &size) != ERROR_SUCCESS)
    return std::string();
  // The returned size includes the terminator: "abc" comes back as 8 bytes, so 4 characters, and
  // the loop cuts that to 3.
  std::size_t chars = size / sizeof(wchar_t);
  while (chars > 0 && buffer[chars - 1] == L'\0') --chars;
  return toUtf8(std::wstring_view(buffer, chars));
}

std::optional<std::uint32_t> registryDword(RegistryRoot root, const std::string& key, const std::string& value) {
  DWORD data = 0;
  DWORD size = sizeof data;
  // The type flag makes a value of another type fail instead of filling `data` with foreign bytes.
  if (RegGetValueW(rootKey(root), toWide(key).c_str(), toWide(value).c_str(), RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                   nullptr, &data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return static_cast<std::uint32_t>(data);
}

}  // namespace vxshell
