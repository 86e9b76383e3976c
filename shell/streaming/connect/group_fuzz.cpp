// Fuzz target for what the group client reads from outside: the text that
// the page hands to "group-join" (the code found is six code characters that
// the text holds, in any case) and a group service reply parsed as the client
// parses it, its member list turned into the page's entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/connect/group.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> code = groupCodeFromText(text);
  if (code) {
    if (code->size() != 6) std::abort();
    for (char c : *code)
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) std::abort();
    std::string upper = text;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (upper.find(*code) == std::string::npos) std::abort();
  }

  const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (!reply.is_object()) return 0;
  auto members = reply.find("members");
  const nlohmann::json shown = pageMembers(members != reply.end() ? *members : nlohmann::json(nullptr), "0123456789ab");
  if (!shown.is_array()) std::abort();
  if (members != reply.end() && members->is_array() && shown.size() != members->size()) std::abort();
  for (const nlohmann::json& m : shown) {
    if (!m.is_object() || m.size() != 4 || !m["id"].is_string() || !m["name"].is_string() ||
        !m["isSelf"].is_boolean() || !m["streaming"].is_boolean())
      std::abort();
    if (m["isSelf"].get<bool>() != (m["id"] == "0123456789ab")) std::abort();
  }
  shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}

}  // namespace vxshell
