// Fuzz target for the answer that the network phase reads from the public
// address ("/instanz"): whatever it holds, a group reaches the join only as
// a code of the codes' own form, and only from another shell.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/reach/networkphase.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const HttpResult answer{200, std::string(reinterpret_cast<const char*>(data), size)};
  const OtherInstance other = otherInstanceOf(answer, "0a1b2c3d4e5f");
  if (!other.found && !other.group.empty()) std::abort();
  if (!other.group.empty()) {
    if (other.group.size() != 6) std::abort();
    for (char c : other.group)
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) std::abort();
  }
  return 0;
}

}  // namespace vxshell
