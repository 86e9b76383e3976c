// The per-user autostart entry: the Run value "Varnix" on Windows, the XDG
// autostart file varnix.desktop on Linux.
#pragma once

#include <string>

namespace vxshell {

// Brings the entry in line with the settings "autostart" (default false) and
// "startMinimized" (default true); the entries of older product names go.
void setAutostart();

// The command text of the Run value: the path in double quotes, then
// " --minimized" when asked.
std::string autostartCommand(const std::string& exePath, bool minimized);

// Linux: the autostart file's text; empty when the path cannot be written into
// an Exec line.
std::string autostartDesktopEntry(const std::string& exePath, bool minimized);

// The path quoted as one argument of a desktop entry's Exec line, with the
// value escapes of the desktop entry format applied; empty when the path holds
// a control character (it cannot be represented safely).
std::string desktopExecQuote(const std::string& path);


namespace autostart_os {
void removeLegacyEntries();
// false when the entry could not be opened (nothing else is done).
bool apply(bool on, bool minimized);
}  // namespace autostart_os

}  // namespace vxshell
