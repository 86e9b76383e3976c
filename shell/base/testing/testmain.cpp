// The main function of the shell's test programs.
#include "base/testing/testutil.h"

namespace vxshell {


}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) { return testutil::runIsolatedTests(argc, argv); }
