/*
 * Answers both questions from the current user's registry, with the app's key built from its id.
 */
#include "games/stores/steamclient.h"

#include "games/stores/registry.h"

namespace vxshell {

std::string steamInstallFolder() {
  return registryString(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
}

std::optional<std::uint32_t> steamAppRunningValue(const std::string& appId) {
  // Digits only, so that the id cannot add a further level to the key path.
  if (!isSteamAppId(appId)) return std::nullopt;
  return registryDword(RegistryRoot::CurrentUser, "Software\\Valve\\Steam\\Apps\\" + appId, "Running");
}

}  // namespace vxshell
