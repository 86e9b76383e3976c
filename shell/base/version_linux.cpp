#include "base/version.h"

#include <cstdio>

namespace vxshell {

std::string shellVersion() {
  // The build's product version, major.minor.patch.
  int v[3] = {0, 0, 0};
  std::sscanf(VARNIX_VERSION, "%d.%d.%d", &v[0], &v[1], &v[2]);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace vxshell
