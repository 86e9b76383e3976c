// Operating-system calls of the channels on Windows: the shell's file dialogs,
// ShellExecuteW for web addresses, Explorer, the installer and the restart, and
// XInput for the virtual pad's self-test.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "host/oscalls.h"
#include "base/fileutil.h"
#include "base/streamlog.h"

namespace vxshell {

// Each COM step runs only if the one before it succeeded, and the result stays a JSON null
// otherwise. Show blocks until the dialog closes and reports a cancel as a failure code, so a
// cancel also gives null.
nlohmann::json OsCalls::pickFile(const PickRequest& request) {
  nlohmann::json result;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    // Limits the choice to items with a file system path, which SIGDN_FILESYSPATH below relies on.
    // The flags are added to the dialog's own defaults.
    options |= FOS_FORCEFILESYSTEM;
    if (request.folder) options |= FOS_PICKFOLDERS;
    dialog->SetOptions(options);
    const std::wstring title = toWide(request.title);
    dialog->SetTitle(title.c_str());
    const std::wstring filterName = toWide(request.filterName);
    const std::wstring pattern = toWide(request.pattern);
    // spec merely points into the two wide strings, so they must outlive the SetFileTypes call.
    // The pattern goes in whole, since Windows splits "*.exe;*.lnk" at the semicolon itself.
    COMDLG_FILTERSPEC spec{filterName.c_str(), pattern.c_str()};
    if (!request.folder && !request.filterName.empty()) dialog->SetFileTypes(1, &spec);
    if (SUCCEEDED(dialog->Show(nullptr))) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
          result = toUtf8(path);
          // GetDisplayName allocates the path with COM's allocator, and the caller has to free it.
          CoTaskMemFree(path);
        }
        item->Release();
      }
    }
    dialog->Release();
  }
  // Balances the initialization above only if it succeeded; on a thread already in another
  // apartment mode it fails and must be left alone.
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

void OsCalls::openExternalUrl(const std::string& url) {
  ShellExecuteW(nullptr, L"open", toWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void OsCalls::showInFolder(const std::string& path) {
  // The quotes keep a path with spaces together: C:\My Games\a.exe becomes /select,"C:\My
  // Games\a.exe".
  const std::wstring params = L"/select,\"" + toWide(path) + L"\"";
  ShellExecuteW(nullptr, L"open", L"explorer.exe", params.c_str(), nullptr, SW_SHOWNORMAL);
}

StartResult OsCalls::startProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
  std::wstring params;
  for (const std::string& a : args) {
    if (!params.empty()) params += L' ';
    params += toWide(a);
  }
  const std::wstring file = toWide(exe), folder = toWide(dir);
  HINSTANCE h = ShellExecuteW(nullptr, L"open", file.c_str(), params.c_str(), folder.empty() ? nullptr : folder.c_str(),
                              SW_SHOWNORMAL);
  const long code = static_cast<long>(reinterpret_cast<INT_PTR>(h));
  // The returned HINSTANCE is no real handle but a number: above 32 means started, while 2, for
  // example, means file not found and gives {false, 2}.
  return StartResult{code > 32, code};
}

void OsCalls::startInstaller(const std::string& path) {
  ShellExecuteW(nullptr, L"open", toWide(path).c_str(), L"/S", nullptr, SW_SHOWNORMAL);
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace vxshell
