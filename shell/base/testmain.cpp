// The main function of the shell's test programs.
#include "base/testutil.h"

namespace vxshell {


}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) { return testutil::runIsolatedTests(argc, argv); }
