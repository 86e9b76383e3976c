#include "games/stores/steamclient.h"

#include "games/games.h"
#include "games/stores/vdf.h"

namespace vxshell {

bool isSteamAppId(std::string_view appId) {
  if (appId.empty() || appId.size() > 10) return false;
  for (char c : appId)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> steamRegistryFileValue(std::string_view text, std::string_view appId,
                                                  std::string_view name) {
  const std::vector<VdfNode> nodes = parseVdf(text);
  const VdfNode* v = vdfFind(nodes, {"Registry", "HKCU", "Software", "Valve", "Steam", "Apps", appId, name});
  if (!v || v->block) return std::nullopt;
  return v->value;
}

int isSteamAppRunning(const std::string& appId) {
  const std::optional<std::uint32_t> v = steamAppRunningValue(appId);
  if (!v) return 255;
  return *v != 0 ? 1 : 0;
}

}  // namespace vxshell
