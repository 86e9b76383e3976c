// Child processes on Windows: CreateProcess with pipes, hidden window.
#include "base/process/process.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

namespace {

// Reads what the pipe holds without blocking; returns the number of bytes read.
std::size_t readAvailable(HANDLE rd, std::string& out) {
  std::size_t total = 0;
  for (;;) {
    if (out.size() > kRunCapturedLimit) return total;
    DWORD avail = 0;
    if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return total;
    char buf[8192];
    DWORD n = 0;
    if (!ReadFile(rd, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || n == 0) return total;
    out.append(buf, n);
    total += n;
  }
}

std::string runCapturedWide(std::wstring commandLine, int timeoutMs) {
  std::string out;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  // A large pipe buffer lets a chatty child run ahead of the 50 ms polls.
  if (!CreatePipe(&rd, &wr, &sa, 1 << 20)) return out;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdInput = nullptr;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    CloseHandle(rd);
    CloseHandle(wr);
    return out;
  }
  CloseHandle(wr);
  CloseHandle(pi.hThread);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const std::size_t got = readAvailable(rd, out);
    if (out.size() > kRunCapturedLimit) break;
    // Wait for the child only while it is quiet; output keeps the loop going.
    if (WaitForSingleObject(pi.hProcess, got ? 0 : 50) == WAIT_OBJECT_0) {
      readAvailable(rd, out);
      break;
    }
    if (GetTickCount64() - start > static_cast<ULONGLONG>(timeoutMs)) break;
  }
  TerminateProcess(pi.hProcess, 0);
  CloseHandle(pi.hProcess);
  CloseHandle(rd);
  if (out.size() > kRunCapturedLimit) out.resize(kRunCapturedLimit);
  return out;
}

}  // namespace

std::string runCaptured(const std::string& commandLine, int timeoutMs) {
  return runCapturedWide(toWide(commandLine), timeoutMs);
}

std::string runCaptured(const std::vector<std::string>& argv, int timeoutMs) {
  if (argv.empty()) return {};
  std::wstring cl;
  for (const auto& a : argv) {
    if (!cl.empty()) cl += L' ';
    cl += toWide(quoteWindowsArgument(a));
  }
  return runCapturedWide(cl, timeoutMs);
}

}  // namespace vxshell
