/*
 * Finds Steam's folder below HOME and reads an app's running value from a text file there. That
 * file is read again at each call, and a missing home, file or key gives an empty answer.
 */
#include "games/stores/steamclient.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fileutil.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {
std::string home() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? std::string(h) : std::string();
}
}  // namespace

std::string steamInstallFolder() {
  const std::string h = home();
  if (h.empty()) return std::string();
  for (const char* sub : {".steam/steam", ".local/share/Steam"}) {
    std::error_code ec;
    const fs::path p = fs::path(h) / sub;
    if (!fs::is_directory(p, ec)) continue;
    const fs::path real = fs::canonical(p, ec);
    // If the links cannot be resolved, the path is returned as it was found.
    return ec ? p.native() : real.native();
  }
  return std::string();
}

std::optional<std::uint32_t> steamAppRunningValue(const std::string& appId) {
  if (!isSteamAppId(appId) || home().empty()) return std::nullopt;
  const std::string text = readTextFile(home() + "/.steam/registry.vdf");
  if (text.empty()) return std::nullopt;
  const std::optional<std::string> v = steamRegistryFileValue(text, appId, "Running");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // Checked before multiplying: 429496729 may take one more digit, 429496730 may not. 4294967296
    // to 4294967299 still pass here, so the test after the loop is needed too.
    if (c < '0' || c > '9' || n > 0xFFFFFFFFull / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace vxshell
