// The relay's output: every line goes to standard output (unbuffered, so each
// line reaches the shell's pipe at once), written with a single call so that
// lines from different threads never interleave.
#pragma once

#include <string>

namespace vxrelay {

void relayPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void relayWrite(const std::string& text);

}  // namespace vxrelay
