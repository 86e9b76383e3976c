#include <cstdio>
#include "core/version.h"
int main() { std::printf("varnix-shell %s\n", shellVersion().c_str()); return 0; }
