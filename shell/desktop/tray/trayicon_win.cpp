// Shell_NotifyIconW with a small hidden window of our own for the notifications.
#include "desktop/tray/trayicon.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "base/fileutil.h"

namespace vxshell {

namespace {

constexpr UINT kTrayMessage = WM_APP + 2;  // WM_SHELL_TRAY
// Filled by add(). Its window and uID identify the icon to the shell, so remove() and balloon()
// depend on them staying unchanged.
NOTIFYICONDATAW iconData{};
HWND trayWindow = nullptr;

// The low word of lParam is the shell's notification code, for example 0x0405 for a balloon click,
// and is passed on unfiltered. Exceptions stop here because they must not cross the system's
// dispatch code.
LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kTrayMessage) {
    try {
      trayNotify(LOWORD(lParam));
    } catch (...) {
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Creates the window once and reuses it. It lacks WS_VISIBLE and so never appears, yet it can
// receive the icon's messages and own the menu.
HWND ensureWindow() {
  if (trayWindow) return trayWindow;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = trayWindowProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"VarnixShellTray";
  RegisterClassW(&wc);
  trayWindow = CreateWindowExW(0, L"VarnixShellTray", L"Varnix", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               inst, nullptr);
  return trayWindow;
}

// The capacity counts the terminator: a 64-element field takes at most 63 characters. It must be
// at least 1.
void copyText(wchar_t* field, std::size_t capacity, const std::string& text) {
  const std::wstring w = toWide(text);
  const std::size_t n = w.size() < capacity - 1 ? w.size() : capacity - 1;
  std::wmemcpy(field, w.data(), n);
  field[n] = 0;
}

}  // namespace

namespace tray_os {

bool add() {
  HWND w = ensureWindow();
  if (!w) return false;
  iconData = NOTIFYICONDATAW{};
  iconData.cbSize = sizeof(iconData);
  iconData.hWnd = w;
  iconData.uID = 1;
  iconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  iconData.uCallbackMessage = kTrayMessage;
  iconData.hIcon = LoadIconW(GetModuleHandleW(nullptr), L"IDI_ICON1");
  // Falls back to the stock application icon when the executable has no such resource.
  if (!iconData.hIcon) iconData.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  copyText(iconData.szTip, sizeof(iconData.szTip) / sizeof(wchar_t), "Varnix");
  return Shell_NotifyIconW(NIM_ADD, &iconData) != FALSE;
}

void remove() { Shell_NotifyIconW(NIM_DELETE, &iconData); }

bool balloon(const std::string& title, const std::string& text, BalloonIcon icon) {
  // Works on a copy with only NIF_INFO set, so the icon, tip and callback stay as add() left them.
  NOTIFYICONDATAW d = iconData;
  d.uFlags = NIF_INFO;
  copyText(d.szInfoTitle, 64, title);
  copyText(d.szInfo, 256, text);
  d.dwInfoFlags = icon == BalloonIcon::Warning ? NIIF_WARNING : NIIF_INFO;
  return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

int menu() {
  HWND w = ensureWindow();
  if (!w) return 0;
  HMENU m = CreatePopupMenu();
  if (!m) return 0;
  AppendMenuW(m, MF_STRING, 1, L"\u00D6ffnen");
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, 2, L"Beenden");
  POINT pt{};
  GetCursorPos(&pt);
  // Without a foreground owner window the menu would not close on a click elsewhere.
  SetForegroundWindow(w);
  // TPM_RETURNCMD makes the call return the chosen item's id, or 0 when the menu is dismissed.
  const int cmd = static_cast<int>(TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, w, nullptr));
  DestroyMenu(m);
  return cmd;
}

}  // namespace tray_os

}  // namespace vxshell
