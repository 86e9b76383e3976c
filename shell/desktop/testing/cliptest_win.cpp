/*
 * Reads the clipboard's Unicode text directly through the Win32 API and returns it as UTF-8,
 * without using the timeout.
 */
#include "desktop/testing/cliptest.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

namespace testutil {

std::optional<std::string> readClipboardText(int) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* w = static_cast<const wchar_t*>(GlobalLock(data))) {
      // Copied while locked; the handle stays the clipboard's and is not freed.
      text = toUtf8(std::wstring(w));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

}  // namespace testutil

}  // namespace vxshell
