// The user name of the process from Windows.
#include "streaming/connect/group.h"

#include <windows.h>

#include "base/fileutil.h"

namespace vxshell {

namespace group_os {

std::string userName() {
  wchar_t name[64];
  DWORD size = 64;
  if (!GetUserNameW(name, &size) || size <= 1) return {};
  return toUtf8(std::wstring_view(name, size - 1));  // size counts the terminating zero
}

}  // namespace group_os

}  // namespace vxshell
