#include "streaming/reach/conntest.h"

namespace vxshell {

nlohmann::json runConnectivityTest() { return nullptr; }

}  // namespace vxshell
