/*
 * Builds the texts that start the program at login and brings the system's entry in line with the
 * settings. The builders only format strings; setAutostart clears the legacy entries, then has
 * autostart_os::apply write or remove the current one.
 */
#include "desktop/autostart.h"

#include "base/settings.h"

namespace vxshell {

std::string autostartCommand(const std::string& exePath, bool minimized) {
  std::string cmd = "\"" + exePath + "\"";
  if (minimized) cmd += " --minimized";
  return cmd;
}

std::string desktopExecQuote(const std::string& path) {
  // Exec quoting: inside double quotes, ", `, $ and \ take a backslash; a
  // literal % is written %%. Then the value escapes of the file format turn
  // every backslash into two.
  std::string quoted = "\"";
  for (const char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    // Doubles the backslashes of the first pass as well: a$b in the path is a\$b after quoting and
    // a\\$b in the file.
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string autostartDesktopEntry(const std::string& exePath, bool minimized) {
  const std::string exec = desktopExecQuote(exePath);
  // Even an empty path quotes to two characters, so an empty result can only mean a refused
  // control character.
  if (exec.empty()) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnix\n"
         "Exec=" + exec + (minimized ? " --minimized" : "") + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void setAutostart() {
  autostart_os::removeLegacyEntries();
  const AppSettings s = loadSettings();
  const bool on = settingValue<bool>(s, "autostart", false);
  const bool minimized = settingValue<bool>(s, "startMinimized", true);
  autostart_os::apply(on, minimized);
}

}  // namespace vxshell
