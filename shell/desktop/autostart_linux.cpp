// XDG autostart: $XDG_CONFIG_HOME/autostart/varnix.desktop (default ~/.config).
#include "desktop/autostart.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fileutil.h"

namespace vxshell {

namespace {
// A relative XDG_CONFIG_HOME counts as unset, as the XDG rules require. With no absolute HOME
// either, the result is empty and both entry functions stop before touching a file.
std::string configHome() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return joinPath(home, ".config");
  return {};
}
std::string autostartDir() {
  const std::string base = configHome();
  return base.empty() ? std::string() : joinPath(base, "autostart");
}
}  // namespace

namespace autostart_os {

void removeLegacyEntries() {
  const std::string dir = autostartDir();
  if (dir.empty()) return;
  for (const char* name : {"electron.app.Korvane.desktop", "electron.app.Varnix.desktop", "com.varnix.app.desktop"}) {
    removeFile(joinPath(dir, name));
  }
}

bool apply(bool on, bool minimized) {
  const std::string dir = autostartDir();
  if (dir.empty()) return false;
  const std::string path = joinPath(dir, "varnix.desktop");
  // Off reports true whether or not there was a file to remove.
  if (!on) {
    removeFile(path);
    return true;
  }
  // The text is built anew on each call, so a moved program or a changed minimized flag reaches
  // the entry. If the path cannot be quoted, an existing file stays as it was.
  const std::string text = autostartDesktopEntry(currentExecutablePath(), minimized);
  if (text.empty()) return false;
  return writeFile(path, text);
}

}  // namespace autostart_os

}  // namespace vxshell
