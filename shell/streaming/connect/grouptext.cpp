// What the group client reads from outside text: codes that the page hands
// over and the member lists that the service sends.
#include "streaming/connect/group.h"

namespace vxshell {

using json = nlohmann::json;

namespace {

bool isCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'); }
bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// The blanks of a regular expression's \s in the C locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string textField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool isGroupCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!isCodeChar(c)) return false;
  return true;
}

std::optional<std::string> groupCodeFromText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A group link: "?code=" or "&code=", six code characters, then no word character.
  for (std::size_t at = upper.find("CODE="); at != std::string::npos; at = upper.find("CODE=", at + 1)) {
    if (at == 0 || (upper[at - 1] != '?' && upper[at - 1] != '&')) continue;
    const std::size_t start = at + 5;
    if (upper.size() < start + 6 || !isGroupCode(std::string_view(upper).substr(start, 6))) continue;
    if (upper.size() > start + 6 && isWordChar(upper[start + 6])) continue;
    return upper.substr(start, 6);
  }
  // A bare code with blanks around it.
  std::size_t begin = 0, end = upper.size();
  while (begin < end && isBlank(upper[begin])) ++begin;
  while (end > begin && isBlank(upper[end - 1])) --end;
  const std::string_view bare = std::string_view(upper).substr(begin, end - begin);
  if (isGroupCode(bare)) return std::string(bare);
  return std::nullopt;
}

json pageMembers(const json& members, const std::string& selfId) {
  json out = json::array();
  if (!members.is_array()) return out;
  for (const json& m : members) {
    std::string id, name;
    bool streaming = true;
    if (m.is_object()) {
      id = textField(m, "id");
      name = textField(m, "name");
      auto it = m.find("streaming");
      if (it != m.end() && it->is_boolean()) streaming = it->get<bool>();
    }
    out.push_back(json{{"id", id}, {"name", std::move(name)}, {"isSelf", id == selfId}, {"streaming", streaming}});
  }
  return out;
}

}  // namespace vxshell
