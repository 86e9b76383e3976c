/*
 * Windows side of the log primitives, with the file opened and closed again for each line.
 */
#include "base/streamlog.h"

#include <windows.h>

#include "base/fileutil.h"
#include "base/streamlog_os.h"

namespace vxshell {

namespace streamlog_os {

void appendLine(const std::string& path, std::string_view line) {
  // Append access without general write access makes the system put each write at the end of the
  // file. The share flags let others read, append or delete meanwhile.
  HANDLE h = CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

void localTimeOfDay(int& hour, int& minute, int& second) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  hour = st.wHour;
  minute = st.wMinute;
  second = st.wSecond;
}

// gmtime_s takes the target first, the reverse of gmtime_r.
void utcCalendar(std::time_t t, std::tm& out) { gmtime_s(&out, &t); }

}  // namespace streamlog_os

}  // namespace vxshell
