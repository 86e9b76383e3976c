// The main function of the shell's test programs.
#include "base/testutil.h"

int main(int argc, char** argv) { return testutil::runIsolatedTests(argc, argv); }
