// Readers of shortcut files as they come from disk (every byte is untrusted):
// Windows shell links (.lnk) and desktop entries (.desktop).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// The target path of a shell link: the local base path of its link info with
// the common path suffix (the Unicode forms where present), else the target of
// its environment-variable block. Nothing when the bytes are no shell link or
// name no target; never reads outside the bytes.
std::optional<std::string> shellLinkTarget(std::string_view bytes);

// The values of a desktop entry's [Desktop Entry] group that a launch needs.
struct DesktopEntry {
  std::string type;  // "Application", "Link", ...
  std::string exec;  // the Exec value, unescaped
  std::string path;  // the Path value (working folder), may be empty
};
// Nothing when the text has no [Desktop Entry] group.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);
// The arguments of an Exec value: blanks separate them, double quotes group
// them (with \" \` \$ \\ inside), field codes (%f, %U, ...) are dropped and
// %% is a percent sign. Nothing for an unbalanced quote.
std::optional<std::vector<std::string>> desktopExecArguments(std::string_view exec);

}  // namespace vxshell
