// Prints what the NAT probe and the route addresses find here, as one JSON
// line: {"probe": ..., "ipv4": ..., "ipv6": ..., "ms": time of the probe}.
#include <chrono>
#include <cstdio>

#include "streaming/connect/stun.h"

int main() {
  auto start = std::chrono::steady_clock::now();
  nlohmann::json probe = vxshell::probeNatType();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json out{{"probe", probe}, {"ipv4", vxshell::localIpv4()}, {"ipv6", vxshell::localIpv6()}, {"ms", ms}};
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
