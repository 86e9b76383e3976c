#include "desktop/urlprotocol.h"

#include <nlohmann/json.hpp>

#include "desktop/autostart.h"

namespace vxshell {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool alnumAscii(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::optional<std::string> deepLinkJoinCode(std::string_view link) {
  static constexpr std::string_view kPrefix = "varnix://join/";
  if (link.size() <= kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (lowerAscii(link[i]) != kPrefix[i]) return std::nullopt;
  }
  std::string code;
  for (std::size_t i = kPrefix.size(); i < link.size() && alnumAscii(link[i]); ++i) code += upperAscii(link[i]);
  if (code.empty()) return std::nullopt;
  return code;
}

// Unlike the join link, this prefix is compared case-sensitively; whatever follows it is accepted.
bool isForwardHelpLink(std::string_view link) {
  static constexpr std::string_view kPrefix = "varnix://forward-help";
  return link.size() > 20 && link.substr(0, kPrefix.size()) == kPrefix;
}

std::string urlHandlerDesktopEntry(const std::string& exePath) {
  const std::string exec = desktopExecQuote(exePath);
  if (exec.empty()) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnix\n"
         "Comment=URL:Varnix Protocol\n"
         "Exec=" + exec + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/varnix;\n";
}

// Copies the text line by line and puts our entry into the default section exactly once. An
// existing entry is replaced in place and further ones in that section are dropped; the same key
// in other sections is kept. Line ends become a plain newline.
std::string mimeappsWithDefault(const std::string& existing, const std::string& desktopFile) {
  static const std::string kSection = "[Default Applications]";
  static const std::string kKey = "x-scheme-handler/varnix";
  const std::string entry = kKey + "=" + desktopFile + ";";
  std::string out;
  bool inSection = false, sectionSeen = false, written = false;
  std::size_t pos = 0;
  while (pos < existing.size()) {
    std::size_t end = existing.find('\n', pos);
    if (end == std::string::npos) end = existing.size();
    std::string line = existing.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // The section ends without our key, so the entry goes in before the next header.
      if (inSection && !written) {
        out += entry + "\n";
        written = true;
      }
      inSection = line == kSection;
      if (inSection) sectionSeen = true;
    } else if (inSection) {
      std::string key = line.substr(0, line.find('='));
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (key == kKey) {
        if (!written) out += entry + "\n";
        written = true;
        continue;
      }
    }
    out += line + "\n";
  }
  // Either the section is missing and is added here, or it was the last one and the entry still
  // belongs to it.
  if (!written) {
    if (!sectionSeen) {
      if (!out.empty() && out.back() != '\n') out += "\n";
      out += kSection + "\n";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace vxshell
