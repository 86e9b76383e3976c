#include <string>
#include <vector>

#include "core/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return runShell(args);
}
