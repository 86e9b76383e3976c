// Shared pieces of the files that hold channels: argument tests and readers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "host/channels.h"
#include "host/oscalls.h"

namespace vxshell {

namespace channels {
using json = nlohmann::json;

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
// args[i] when it is a string, else "".
std::string optString(const json& args, std::size_t i);

// Argument tests of the channel records.
inline bool none(const json&) { return true; }
inline bool str0(const json& a) { return a.size() >= 1 && a[0].is_string(); }
inline bool obj0(const json& a) { return a.size() >= 1 && a[0].is_object(); }
inline bool bool0(const json& a) { return a.size() >= 1 && a[0].is_boolean(); }
inline bool any0(const json& a) { return a.size() >= 1; }
inline bool str01(const json& a) { return a.size() >= 2 && a[0].is_string() && a[1].is_string(); }
inline bool str1(const json& a) { return a.size() >= 2 && a[1].is_string(); }
inline bool obj1(const json& a) { return a.size() >= 2 && a[1].is_object(); }

// obj[key] when it is a number or a string, else the default.
inline double numberOr(const json& obj, const char* key, double def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return def;
  return it->get<double>();
}
inline std::string textOr(const json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

// Paths as UTF-8 text (the conversion of base/fileutil.h).
inline std::filesystem::path toPath(const std::string& utf8) { return utf8Path(utf8); }
inline std::string fromPath(const std::filesystem::path& p) { return pathUtf8(p); }

}  // namespace channels

}  // namespace vxshell
