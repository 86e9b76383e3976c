// HKEY_CURRENT_USER\Software\Classes\varnix.
#include "desktop/urlprotocol.h"

#include <windows.h>

#include "desktop/autostart.h"
#include "base/fileutil.h"

namespace vxshell {

namespace {
// The registry wants the size in bytes with the terminator included: "ab" is (2 + 1) * 2 = 6.
void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
}  // namespace

void registerUrlProtocol() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\varnix", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    // A null name sets the key's default value.
    setString(key, nullptr, L"URL:Varnix Protocol");
    // The presence of this value marks the key as a URL scheme.
    setString(key, L"URL Protocol", L"");
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\varnix\\shell\\open\\command", 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The quotes keep a path with spaces in one piece; Windows puts the link in place of %1.
    setString(key, nullptr, L"\"" + toWide(currentExecutablePath()) + L"\" \"%1\"");
    RegCloseKey(key);
  }
}

}  // namespace vxshell
