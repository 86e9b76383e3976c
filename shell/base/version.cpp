/*
 * Compares version texts as three numbers and picks the newer of the executable's version and the
 * one stored in the settings.
 */
#include "base/version.h"

#include <cstdio>

#include "base/settings.h"

namespace vxshell {

namespace {

void readVersion(std::string_view text, int v[3]) {
  v[0] = v[1] = v[2] = 0;
  const std::string s(text);
  // Stops at the first part that does not parse, leaving the zeros set above: "1.x.5" gives 1, 0,
  // 0.
  std::sscanf(s.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  int va[3], vb[3];
  readVersion(a, va);
  readVersion(b, vb);
  for (int i = 0; i < 3; ++i) {
    if (va[i] < vb[i]) return -1;
    if (va[i] > vb[i]) return 1;
  }
  return 0;
}

std::string effectiveVersion() {
  const std::string own = shellVersion();
  const std::string components = settingValue(loadSettings(), "componentsVersion", "");
  // On a tie the executable's own text is returned.
  if (components.empty() || compareVersions(components, own) <= 0) return own;
  return components;
}

}  // namespace vxshell
