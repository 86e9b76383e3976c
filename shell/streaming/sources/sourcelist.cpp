// The entries of the source list and the reading of the capture program's
// window list. Plain text work, no system calls.
#include <string>

#include "streaming/sources/sources.h"

namespace vxshell {

using nlohmann::json;

namespace {

// "varnix" in any case, byte by byte: the shell's own window.
bool isShellTitle(std::string_view title) {
  constexpr std::string_view kOwn = "varnix";
  if (title.size() != kOwn.size()) return false;
  for (std::size_t i = 0; i < kOwn.size(); ++i) {
    const char c = title[i];
    // Only the title's ASCII letters are folded, as kOwn is lower case already. A longer title
    // such as "Varnix - Bibliothek" has failed the length test above.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kOwn[i]) return false;
  }
  return true;
}

}  // namespace

json monitorSource(int position, int width, int height, bool primary) {
  // " – " (en dash), "×" and " · " in UTF-8.
  std::string label = "Bildschirm " + std::to_string(position + 1) + " \xE2\x80\x93 " + std::to_string(width) +
                      "\xC3\x97" + std::to_string(height);
  if (primary) label += " \xC2\xB7 Haupt";
  return {{"value", "screen:" + std::to_string(position)}, {"label", std::move(label)}, {"icon", ""}, {"kind", "screen"}};
}

void appendWindowSources(std::string_view output, json& list) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack its newline. Then end is npos, and npos + 1 would wrap to 0 and yield
    // the same text for ever, so output is emptied instead.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view handle = line.substr(0, tab);
    std::string_view title = line.substr(tab + 1);
    std::string_view icon;
    if (const std::size_t second = title.find('\t'); second != std::string_view::npos) {
      // The icon is taken before title is shortened, as it is cut from the same view: handle,
      // "Editor", tab, "abc" gives the title "Editor" and the icon "abc". Further tabs stay in the
      // icon.
      icon = title.substr(second + 1);
      title = title.substr(0, second);
    }
    if (handle.empty() || title.empty() || isShellTitle(title) || title == "Program Manager") continue;
    list.push_back({{"value", "window:" + std::string(handle)},
                    {"label", std::string(title)},
                    {"icon", icon.empty() ? std::string() : "data:image/png;base64," + std::string(icon)},
                    {"kind", "window"}});
  }
}

std::size_t utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    // The smallest code point that needs this length, to refuse overlong forms: E0 80 80 decodes
    // to 0, which is below 0x800.
    unsigned min = 0;
    unsigned cp = 0;
    if (lead < 0x80) {
      ++units;
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07u, min = 0x10000;
    }
    // A length of 0 means the byte cannot lead a sequence. The size test keeps the loop from
    // reading past the end of a truncated one.
    bool valid = length != 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0u) == 0x80u;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      ++units;  // one replacement character for the byte
      // Only one byte is passed over, so that text after a broken lead still counts: E2 41 is two
      // units, one for E2 and one for the letter A.
      ++i;
      continue;
    }
    // Code points from 0x10000 up take a surrogate pair in UTF-16.
    units += cp >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace vxshell
