// The handler entry for x-scheme-handler/varnix in $XDG_DATA_HOME/applications
// and the user's default in $XDG_CONFIG_HOME/mimeapps.list.
#include "desktop/urlprotocol.h"

#include <cstdlib>

#include "desktop/autostart.h"
#include "base/fileutil.h"

namespace vxshell {

namespace {
// Returns the variable's folder, else the fallback below HOME. Only absolute paths count: a
// relative XDG_DATA_HOME is ignored, and HOME=/home/u then gives /home/u/.local/share. Empty when
// neither serves, which makes the caller skip that step.
std::string homeBased(const char* var, const char* fallback) {
  const char* x = std::getenv(var);
  if (x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return joinPath(home, fallback);
  return {};
}
}  // namespace

void registerUrlProtocol() {
  const std::string dataHome = homeBased("XDG_DATA_HOME", ".local/share");
  const std::string configHome = homeBased("XDG_CONFIG_HOME", ".config");
  if (!dataHome.empty()) {
    const std::string text = urlHandlerDesktopEntry(currentExecutablePath());
    if (!text.empty()) writeFile(joinPath(joinPath(dataHome, "applications"), kUrlHandlerDesktopFile), text);
  }
  if (!configHome.empty()) {
    const std::string path = joinPath(configHome, "mimeapps.list");
    const std::string before = readTextFile(path);
    const std::string after = mimeappsWithDefault(before, kUrlHandlerDesktopFile);
    // Written only when the text changes, so once the entry is in place, later starts leave the
    // user's file untouched.
    if (after != before) writeFile(path, after);
  }
}

}  // namespace vxshell
