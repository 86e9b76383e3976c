// Fuzz target for the capture program's window list as the shell reads it:
// every entry is a window with a handle and a one-line title, and the list
// is written for the page whatever bytes the titles hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "streaming/sources/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using nlohmann::json;
  json list = json::array();
  vxshell::appendWindowSources(std::string_view(reinterpret_cast<const char*>(data), size), list);
  for (const json& entry : list) {
    const std::string& value = entry.at("value").get_ref<const std::string&>();
    const std::string& label = entry.at("label").get_ref<const std::string&>();
    const std::string& icon = entry.at("icon").get_ref<const std::string&>();
    if (value.size() <= 7 || value.compare(0, 7, "window:") != 0) std::abort();
    if (value.find_first_of("\t\n") != std::string::npos || label.find_first_of("\t\n") != std::string::npos)
      std::abort();
    if (label.empty() || vxshell::utf16Units(label) > label.size()) std::abort();
    if (!icon.empty() && icon.compare(0, 22, "data:image/png;base64,") != 0) std::abort();
    if (icon.find('\n') != std::string::npos || entry.at("kind") != "window") std::abort();
  }
  (void)list.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
