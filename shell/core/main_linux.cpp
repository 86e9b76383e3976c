/*
 * Installs the shell integration, then returns runShell's result as exit code.
 */
#include <string>
#include <vector>

#include "core/app.h"
#include "core/integration_wiring.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  installShellIntegration();
  return runShell(args);
}
