// Version texts of the shell: "major.minor.patch", compared part by part.
#pragma once

#include <string>
#include <string_view>

namespace vxshell {

// -1 when a is older than b, 0 when equal, 1 when newer. Each text is read as
// up to three decimal numbers separated by dots; a missing part, and every part
// after an unreadable one, counts as 0; anything after the third is ignored.
int compareVersions(std::string_view a, std::string_view b);

// The running executable's product version as major.minor.build
// ("0.0.0" when the executable carries none).
std::string shellVersion();

// The newer of shellVersion() and the setting "componentsVersion".
std::string effectiveVersion();

}  // namespace vxshell
