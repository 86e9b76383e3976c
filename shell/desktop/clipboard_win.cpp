// CF_UNICODETEXT in movable global memory. The clipboard is opened for a
// message-only window of the calling thread; the text stays on the clipboard
// after that window is gone.
#include "desktop/clipboard.h"

#include <windows.h>

#include <cstring>

#include "base/fileutil.h"

namespace vxshell {

namespace clipboard_os {

namespace {

bool putText(const std::wstring& w) {
  if (!EmptyClipboard()) return false;
  const std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return false;
  void* target = GlobalLock(memory);
  if (!target) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(target, w.c_str(), bytes);
  GlobalUnlock(memory);
  // The system owns the memory once it took it.
  if (SetClipboardData(CF_UNICODETEXT, memory)) return true;
  GlobalFree(memory);
  return false;
}

}  // namespace

bool setText(const std::string& text) {
  const std::wstring w = toWide(text);
  HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                               nullptr);
  if (!owner) return false;
  bool copied = false;
  if (OpenClipboard(owner)) {
    copied = putText(w);
    CloseClipboard();
  }
  DestroyWindow(owner);
  return copied;
}

}  // namespace clipboard_os

}  // namespace vxshell
