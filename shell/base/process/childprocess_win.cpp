// Children on Windows: CreateProcess with only the child's own pipe end
// inherited, no window, and one kill-on-close job object for all of them.
#include "base/process/childprocess.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "base/fileutil.h"

namespace vxshell {

struct ChildRef::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  ~State() {
    if (process) CloseHandle(process);
  }
};

namespace {

std::mutex jobMutex;
HANDLE streamJob = nullptr;  // created on first use, never closed

// Assigns the child to the job, creating the job first when there is none.
// A job that cannot be limited is dropped and the child runs unbound.
void assignToJob(HANDLE process) {
  std::lock_guard<std::mutex> lock(jobMutex);
  if (!streamJob) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      return;
    }
    streamJob = job;
  }
  AssignProcessToJobObject(streamJob, process);
}

}  // namespace

uint32_t ChildRef::pid() const { return state_ ? state_->pid : 0; }

std::optional<uint32_t> ChildRef::wait() const {
  if (!state_) return std::nullopt;
  if (WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process, &code)) return std::nullopt;
  return static_cast<uint32_t>(code);
}

bool ChildRef::running() const {
  return state_ && WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT;
}

bool ChildRef::terminate(uint32_t exitCode) const {
  return state_ && TerminateProcess(state_->process, exitCode);
}

std::size_t ChildPipe::read(char* buffer, std::size_t size) {
  if (!valid()) return 0;
  DWORD n = 0;
  const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &n, nullptr)) return 0;
  return n;
}

void ChildPipe::close() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(release()));
}

std::optional<StartedChild> startChildProcess(const std::string& commandLine) {
  if (commandLine.empty()) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return std::nullopt;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  auto fail = [&]() -> std::optional<StartedChild> {
    CloseHandle(rd);
    CloseHandle(wr);
    return std::nullopt;
  };

  // Only the write end is inherited, whatever else of the shell is inheritable.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail();
  HANDLE inherit[1] = {wr};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    return fail();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = wr;
  si.StartupInfo.hStdError = wr;
  si.lpAttributeList = attrs;
  std::wstring cmd = toWide(commandLine);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail();
  CloseHandle(wr);
  assignToJob(pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  auto state = std::make_shared<ChildRef::State>();
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;
  return StartedChild{ChildRef(std::move(state)), ChildPipe(reinterpret_cast<intptr_t>(rd))};
}

}  // namespace vxshell
