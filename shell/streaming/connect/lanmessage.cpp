/*
 * Turns an announcement into the JSON bytes of a datagram and takes received bytes apart again,
 * giving nothing at the first rule they break. Neither direction keeps state.
 */
#include "streaming/connect/lanmessage.h"

#include <nlohmann/json.hpp>

#include "base/fileutil.h"

namespace vxshell {

using nlohmann::json;

std::string encodeLanAnnouncement(const LanAnnouncement& a) {
  // json objects keep their keys sorted: "group" < "id" < "name" < "varnix".
  json j{{"group", a.group}, {"id", a.id}, {"name", a.name}, {"varnix", 1}};
  // Invalid UTF-8 in a name is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool codeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'); }

// The key's text: `def` when absent, nothing when present with another type.
std::optional<std::string> textOf(const json& j, const char* key, const char* def) {
  auto it = j.find(key);
  if (it == j.end()) return std::string(def);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<LanHeard> parseLanAnnouncement(std::string_view bytes, std::string_view ownId) {
  if (bytes.empty() || bytes.size() > kLanDatagramMax) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which is no object and so fails the
  // next check.
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto marker = j.find("varnix");
  // The type check comes first: 1.0 equals 1 and passes, true is no number.
  if (marker == j.end() || !marker->is_number() || *marker != 1) return std::nullopt;
  if (!j.contains("group")) return std::nullopt;
  auto group = textOf(j, "group", "");
  auto id = textOf(j, "id", "");
  auto name = textOf(j, "name", "PC");
  if (!group || !id || !name) return std::nullopt;
  // A missing id has become empty by now, so it matches an empty ownId.
  if (*id == ownId) return std::nullopt;
  std::string code = *group;
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (code.size() != 6) return std::nullopt;
  for (char c : code)
    if (!codeChar(c)) return std::nullopt;
  std::string shown(utf8Prefix(*name, kLanNameMax));
  if (shown.empty()) shown = "PC";
  return LanHeard{code, shown};
}

}  // namespace vxshell
