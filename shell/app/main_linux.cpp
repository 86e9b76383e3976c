/*
 * Fills in the desktop integration first, then hands the command line to runShell.
 */
#include <string>
#include <vector>

#include "app/app.h"
#include "app/integration_wiring.h"

namespace vxshell {


}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  installShellIntegration();
  return runShell(args);
}
