// The Run value "Varnix" under HKEY_CURRENT_USER.
#include "desktop/autostart.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

namespace autostart_os {

void removeLegacyEntries() {
  HKEY key = nullptr;
  // KEY_SET_VALUE covers both writing and deleting values, so no wider access is requested.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  for (const wchar_t* name : {L"electron.app.Korvane", L"electron.app.Varnix", L"com.varnix.app"}) {
    // Deleting a name that does not exist merely returns an error code, so no lookup is needed
    // first.
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

bool apply(bool on, bool minimized) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  if (on) {
    const std::wstring text = toWide(autostartCommand(currentExecutablePath(), minimized));
    // REG_SZ takes its size in bytes with the terminating zero included: a text of 5 UTF-16 units
    // is passed as 12 bytes.
    RegSetValueExW(key, L"Varnix", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, L"Varnix");
  }
  RegCloseKey(key);
  return true;
}

}  // namespace autostart_os

}  // namespace vxshell
