// Linux has no registry; the stores that live only in it find nothing here.
#include "games/stores/registry.h"

namespace vxshell {

std::vector<std::string> registrySubkeys(RegistryRoot, const std::string&) { return {}; }
std::string registryString(RegistryRoot, const std::string&, const std::string&) { return {}; }
std::optional<std::uint32_t> registryDword(RegistryRoot, const std::string&, const std::string&) { return std::nullopt; }

}  // namespace vxshell
