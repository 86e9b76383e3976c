// Processes on Windows: Tool Help snapshots, image paths of processes opened
// for limited queries, shell links through IShellLinkW, exit waits on the
// thread pool.
#include "games/launch/processes.h"

#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include "base/fileutil.h"

namespace vxshell {

namespace processes_os {

namespace {

// Owns both handles that startExitWait passes in. They live as long as this object, so destroying
// it ends the registration as well as access to the process.
class ThreadPoolWait final : public ExitWait {
 public:
  ThreadPoolWait(std::uint32_t pid, HANDLE process, HANDLE wait) : ExitWait(pid), process_(process), wait_(wait) {}
  ~ThreadPoolWait() override {
    // Does not wait for a callback that runs: it only posts a message.
    UnregisterWaitEx(wait_, nullptr);
    // Closed only after the wait is unregistered: closing a handle that a registered wait still
    // watches is undefined.
    CloseHandle(process_);
  }
  // A zero timeout makes this a poll of the process itself, so the answer does not depend on the
  // callback having run.
  bool exited() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE process_;
  HANDLE wait_;
};

// The context is the onExit pointer itself, cast in startExitWait, so there is no allocation to
// free.
void CALLBACK onSignalled(PVOID context, BOOLEAN) { reinterpret_cast<void (*)()>(context)(); }

}  // namespace

std::vector<ProcessEntry> snapshot() {
  std::vector<ProcessEntry> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    out.push_back(ProcessEntry{static_cast<std::uint32_t>(e.th32ProcessID), toUtf8(e.szExeFile)});
  CloseHandle(snap);
  return out;
}

std::optional<std::string> imagePath(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  wchar_t buf[520];
  // In: the buffer's capacity in characters. Out: the length without the NUL, which bounds the
  // view below. A longer path gives nothing.
  DWORD size = 520;
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf, &size);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return toUtf8(std::wstring_view(buf, size));
}

// COM must be initialised on the calling thread; otherwise CoCreateInstance fails and the result
// is empty.
std::string shortcutTarget(const std::string& path) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return std::string();
  std::string target;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(toWide(path).c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH] = {};
      // GetPath can succeed with S_FALSE and no path, hence the check of the first character.
      if (SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, 0)) && buf[0]) target = toUtf8(buf);
    }
    file->Release();
  }
  link->Release();
  return target;
}

bool isShortcutExtension(std::string_view lowerExtension) { return lowerExtension == ".lnk"; }

bool isNativeProgram(const std::string&) { return false; }

std::unique_ptr<ExitWait> startExitWait(std::uint32_t pid, void (*onExit)()) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return nullptr;
  HANDLE wait = nullptr;
  // A process handle stays signalled after the exit; without WT_EXECUTEONLYONCE the callback would
  // be queued again and again.
  if (!RegisterWaitForSingleObject(&wait, process, onSignalled, reinterpret_cast<PVOID>(onExit), INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    CloseHandle(process);
    return nullptr;
  }
  return std::make_unique<ThreadPoolWait>(pid, process, wait);
}

}  // namespace processes_os

}  // namespace vxshell
