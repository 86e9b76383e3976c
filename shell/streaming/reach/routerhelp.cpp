#include "streaming/reach/routerhelp.h"

namespace vxshell {

RouterHelp routerHelp(const std::string& routerName, int, int) {
  return RouterHelp{routerName.empty() ? "deinem Router" : routerName, ""};
}

}  // namespace vxshell
