// Starting games on Windows through the shell: Xbox app games by their app user
// model id, Steam games by the client's URL protocol, shortcuts and programs
// opened (elevated through "runas"), and the foreground handed to the game's
// window.
#include "games/launch/launch.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <knownfolders.h>
#include <shlguid.h>
#include <propkey.h>

#include <cwctype>

#include "base/fileutil.h"
#include "base/process/process.h"
#include "host/foreground_win.h"

namespace vxshell {

namespace launch_os {

namespace {

// Each argument is quoted on its own and joined with single spaces, so an argument that contains
// spaces still arrives as one. The joined text is widened once at the end.
void shellOpen(const wchar_t* verb, const std::wstring& file, const std::vector<std::string>& args,
               const std::string& folder) {
  std::string params;
  for (const std::string& a : args) {
    if (!params.empty()) params += ' ';
    params += quoteWindowsArgument(a);
  }
  const std::wstring p = toWide(params), dir = toWide(folder);
  // Empty parameters and an empty folder are passed as null, which ShellExecuteW takes as "none
  // given".
  ShellExecuteW(nullptr, verb, file.c_str(), p.empty() ? nullptr : p.c_str(), dir.empty() ? nullptr : dir.c_str(),
                SW_SHOWNORMAL);
}

// Carries the wanted pid into the EnumWindows callback and the matching window back out; found
// stays null when no window qualifies.
struct WindowSearch {
  DWORD pid;
  HWND found;
};

// TRUE continues the enumeration and FALSE ends it at the first match. Hidden windows, owned ones
// such as dialogs, and windows below 320 x 240 are passed over: a 300 x 400 splash is skipped,
// while exactly 320 x 240 qualifies.
BOOL CALLBACK findGameWindow(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<WindowSearch*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  RECT r{};
  if (owner != s->pid || !IsWindowVisible(w) || GetWindow(w, GW_OWNER) || !GetWindowRect(w, &r) ||
      r.right - r.left < 320 || r.bottom - r.top < 240)
    return TRUE;
  s->found = w;
  return FALSE;
}

std::wstring lowerWide(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

void start(const Start& s) {
  switch (s.kind) {
    case Kind::Xbox: shellOpen(L"open", L"shell:appsFolder\\" + toWide(s.target), {}, {}); break;
    case Kind::Steam:
    case Kind::Shortcut: shellOpen(L"open", toWide(s.target), {}, {}); break;
    case Kind::Elevated: shellOpen(L"runas", toWide(s.target), s.args, s.folder); break;
    case Kind::Direct: shellOpen(L"open", toWide(s.target), s.args, s.folder); break;
  }
}

// This only takes effect while the calling process may itself set the foreground, so it has to run
// before the shell loses it.
void allowForegroundTakeover() { AllowSetForegroundWindow(ASFW_ANY); }

Handover handForegroundTo(std::uint32_t pid) {
  DWORD fgPid = 0;
  const HWND fg = GetForegroundWindow();
  if (fg) GetWindowThreadProcessId(fg, &fgPid);
  // There is something to hand over only while a window of this process is in front. With no
  // foreground window, or one of another process, nothing is touched.
  if (!fg || fgPid != GetCurrentProcessId()) return Handover::Settled;
  WindowSearch search{pid, nullptr};
  EnumWindows(findGameWindow, reinterpret_cast<LPARAM>(&search));
  // Nothing has been changed at this point, so the call can be repeated until the game shows its
  // window.
  if (!search.found) return Handover::NoWindowYet;
  forceForegroundWindow(search.found);
  return Handover::HandedOver;
}

// Matches the folder name against the display names in the Apps folder: "D:\XboxGames\Foo
// Racer\Content\foo.exe" yields "foo racer", and the id of the shortest display name starting with
// that is returned. The result is "" when the path has no such folder or no app fits.
std::string xboxAppUserModelId(const std::string& path) {
  // The game's folder below "\XboxGames\".
  const std::wstring lower = lowerWide(toWide(path));
  const std::wstring marker = L"\\xboxgames\\";
  const auto at = lower.find(marker);
  if (at == std::wstring::npos) return std::string();
  const auto begin = at + marker.size();
  const auto end = lower.find(L'\\', begin);
  if (end == std::wstring::npos || end == begin) return std::string();
  const std::wstring folder = lower.substr(begin, end - begin);

  IShellItem* apps = nullptr;
  if (FAILED(SHGetKnownFolderItem(FOLDERID_AppsFolder, KF_FLAG_DEFAULT, nullptr, IID_IShellItem,
                                  reinterpret_cast<void**>(&apps))))
    return std::string();
  std::string best;
  // The largest possible size, so the first match is shorter in any case.
  std::size_t bestLength = static_cast<std::size_t>(-1);
  IEnumShellItems* items = nullptr;
  if (SUCCEEDED(apps->BindToHandler(nullptr, BHID_EnumItems, IID_IEnumShellItems, reinterpret_cast<void**>(&items)))) {
    IShellItem* child = nullptr;
    while (items->Next(1, &child, nullptr) == S_OK) {
      wchar_t* name = nullptr;
      if (SUCCEEDED(child->GetDisplayName(SIGDN_NORMALDISPLAY, &name)) && name) {
        const std::wstring display = lowerWide(name);
        CoTaskMemFree(name);
        // With "foo racer", the name "foo racer" (9) beats "foo racer deluxe" (16) in either
        // order; of two equally long names the earlier one stays.
        if (display.compare(0, folder.size(), folder) == 0 && display.size() < bestLength) {
          IShellItem2* item2 = nullptr;
          if (SUCCEEDED(child->QueryInterface(IID_IShellItem2, reinterpret_cast<void**>(&item2)))) {
            wchar_t* id = nullptr;
            if (SUCCEEDED(item2->GetString(PKEY_AppUserModel_ID, &id)) && id) {
              best = toUtf8(id);
              // Updated only together with best, so a shorter name without a readable id does not
              // displace an earlier match.
              bestLength = display.size();
              CoTaskMemFree(id);
            }
            item2->Release();
          }
        }
      }
      child->Release();
    }
    items->Release();
  }
  apps->Release();
  return best;
}

}  // namespace launch_os

}  // namespace vxshell
