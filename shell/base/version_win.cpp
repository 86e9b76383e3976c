/*
 * Reads the running executable's product version from its version resource and falls back to
 * "0.0.0" when a step fails.
 */
#include "base/version.h"

#include "base/fileutil.h"

#include <windows.h>

#include <vector>

namespace vxshell {

std::string shellVersion() {
  const std::wstring path = toWide(currentExecutablePath());
  if (path.empty()) return "0.0.0";
  const wchar_t* exe = path.c_str();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  if (size == 0) return "0.0.0";
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(exe, 0, size, data.data())) return "0.0.0";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info)
    return "0.0.0";
  // Each DWORD holds two 16-bit parts: MS 0x0003000A gives "3.10" and LS 0x00020007 adds ".2"; the
  // low word of LS, here 7, is dropped.
  return std::to_string(HIWORD(info->dwProductVersionMS)) + "." + std::to_string(LOWORD(info->dwProductVersionMS)) +
         "." + std::to_string(HIWORD(info->dwProductVersionLS));
}

}  // namespace vxshell
