// Paths of the media code: UTF-8 text to file-system paths and back as they
// are, whatever the process's locale (a program started without a UTF-8
// locale still finds "Spiele/Über/game.exe").
#pragma once

#include <filesystem>
#include <string>

namespace vxshell {

inline std::filesystem::path utf8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string pathUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace vxshell
