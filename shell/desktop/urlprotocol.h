// The "varnix://" URL protocol: registration for the current user and the deep
// links that web pages open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vxshell {

// The group code of a "varnix://join/<letters and digits>" link (case-insensitive
// scheme and path, anything after the code ignored), upper-cased.
std::optional<std::string> deepLinkJoinCode(std::string_view link);
// The link asks for the port-forwarding help (it begins "varnix://forward-help").
bool isForwardHelpLink(std::string_view link);

// Makes the running executable the user's handler of "varnix://" links.
// Windows: HKCU\Software\Classes\varnix; Linux: a desktop entry in the user's
// applications folder plus the user's default for x-scheme-handler/varnix.
void registerUrlProtocol();

// The text of the Linux handler entry for the executable; empty when the path
// cannot be written into an Exec line.
std::string urlHandlerDesktopEntry(const std::string& exePath);
constexpr const char* kUrlHandlerDesktopFile = "varnix-url-handler.desktop";
// The mimeapps.list text with our handler as the default for the scheme, every
// other line kept.
std::string mimeappsWithDefault(const std::string& existing, const std::string& desktopFile);

}  // namespace vxshell
