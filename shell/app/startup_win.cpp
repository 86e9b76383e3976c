/*
 * Wraps the Win32 calls used around the shell's start, widening UTF-8 text for the W functions and
 * converting results back. A second instance shows up in claimSingleInstance through a named
 * mutex; forwardToRunningShell then finds a window by its class and sends it the payload as
 * WM_COPYDATA. Failures come back as empty results or false, or are passed over.
 */
#include "app/startup.h"

#include <windows.h>

#include "app/window_win.h"
#include "base/fileutil.h"
#include "host/guistate.h"
#include "host/appstate.h"

namespace vxshell {

std::string currentDirectory() {
  wchar_t buf[260];
  const DWORD n = GetCurrentDirectoryW(260, buf);
  // For a path that does not fit, the call returns the size it needs, so n >= 260 means the buffer
  // holds no path.
  if (n == 0 || n >= 260) return {};
  return toUtf8(std::wstring(buf, n));
}

bool copyFileNoOverwrite(const std::string& from, const std::string& to) {
  return CopyFileW(toWide(from).c_str(), toWide(to).c_str(), TRUE) != 0;
}

void createFolder(const std::string& path) {
  if (path.empty()) return;
  std::wstring w = toWide(path);
  // Starts behind a drive root: for C:\a\b it creates C:\a at i = 4 and C:\a\b at i = 6. Folders
  // that already exist just fail and are passed over.
  for (size_t i = 3; i <= w.size(); ++i) {
    if (i == w.size() || w[i] == L'\\' || w[i] == L'/') CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
  }
}

std::vector<std::string> listPlainFiles(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(toWide(joinPath(folder, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(toUtf8(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

void waitForProcessExit(long pid, int timeoutMs) {
  if (pid == 0) return;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  WaitForSingleObject(h, static_cast<DWORD>(timeoutMs));
  CloseHandle(h);
}


void showErrorMessage(const std::string& text) {
  MessageBoxW(nativeMainWindowHwnd(), toWide(text).c_str(), L"Varnix Shell", MB_OK | MB_ICONERROR);
}

namespace {
HANDLE g_mutex = nullptr;  // kept open for the life of the process
}

bool claimSingleInstance() {
  g_mutex = CreateMutexW(nullptr, TRUE, L"Local\\VarnixShellSingleton");
  // The error code must be read straight after CreateMutexW. Without a mutex handle the instance
  // counts as the only one.
  return !(g_mutex && GetLastError() == ERROR_ALREADY_EXISTS);
}

bool forwardToRunningShell(const std::string& payload) {
  HWND target = FindWindowW(L"VarnixShell", nullptr);
  if (!target) return false;
  COPYDATASTRUCT cds{};
  cds.dwData = 1;
  cds.cbData = static_cast<DWORD>(payload.size());
  cds.lpData = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  DWORD_PTR result = 0;
  // A hung shell must not hang this instance.
  return SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000,
                             &result) != 0;
}

void listenForHandOffs(std::function<void(const std::string&)>) {
  // WM_COPYDATA reaches the main window's procedure directly.
}

}  // namespace vxshell
