// For the test programs that run in the LAN namespace of the router tests
// (tests/e2e/shell): a shell command's output and the router's mappings as
// `upnpc -l` (miniupnpc) lists them.
#pragma once

#include <cstdio>
#include <string>

namespace vxshell {

namespace testutil {

// Standard output and error of a shell command.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

inline std::string upnpcList() { return commandOutput("upnpc -l"); }

}  // namespace testutil

}  // namespace vxshell
