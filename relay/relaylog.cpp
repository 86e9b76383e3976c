/*
 * Formats printf-style messages and writes text to standard output. A message is first formatted
 * into a stack buffer, again into a heap buffer if it was too long, and handed to relayWrite.
 */
#include "relay/relaylog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vxrelay {

void relayWrite(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void relayPrint(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // The result excludes the terminating zero, so 511 characters fit here.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(copy);
    relayWrite(std::string(small, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, copy);
  va_end(copy);
  relayWrite(std::string(big.data(), static_cast<std::size_t>(n)));
}

}  // namespace vxrelay
