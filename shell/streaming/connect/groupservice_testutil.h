// The ports of the group service stand-in (tools/groupservice/groupservice.py)
// that the test's CTest fixture started, from the file that
// VARNIX_GROUPSERVICE_STATE names; empty when there is none.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace vxshell {

namespace testutil {

inline std::map<std::string, int> groupServicePorts() {
  std::map<std::string, int> ports;
  const char* path = std::getenv("VARNIX_GROUPSERVICE_STATE");
  if (!path || !*path) return ports;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) ports[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return ports;
}

}  // namespace testutil

}  // namespace vxshell
