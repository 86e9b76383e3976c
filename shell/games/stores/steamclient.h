// What the shell reads of the Steam client: its installation folder and the
// per-app values it keeps while it runs a game. The client is never linked or
// loaded; a missing value, file or folder reads as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// Steam's installation folder; "" when Steam is not installed. On Windows the
// "SteamPath" value of HKEY_CURRENT_USER\Software\Valve\Steam as Steam wrote it
// (with forward slashes); on Linux ~/.steam/steam or ~/.local/share/Steam,
// links resolved, so that it is spelt as Steam spells it in its library list.
std::string steamInstallFolder();

// The "Running" value of an app (the registry on Windows, ~/.steam/registry.vdf
// on Linux); nothing when it cannot be read or appId is not a decimal number.
std::optional<std::uint32_t> steamAppRunningValue(const std::string& appId);

// The value of an app in the text of Steam's registry file on Linux
// (Registry/HKCU/Software/Valve/Steam/Apps/<appId>/<name>, keys in any case).
std::optional<std::string> steamRegistryFileValue(std::string_view text, std::string_view appId,
                                                  std::string_view name);

bool isSteamAppId(std::string_view appId);

// The Steam app id of a game below a library's steamapps/common folder: the
// "appid" of the app manifest whose "installdir" is the game's folder name (or
// the digits of the manifest's file name), searched in every library of the
// installation folder; "" when none.
std::string steamAppIdForExe(const std::string& exePath);
std::string steamAppIdForExe(const std::string& exePath, const std::string& steamFolder);

// The "steamapps" folder of every Steam library: the main one, then those of
// the library list, in its order (neither tested nor de-duplicated).
std::vector<std::string> steamLibraryFolders(const std::string& steamFolder);

}  // namespace vxshell
