// Child processes: the short command runner (and, next, the long-running
// children of streaming).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// Runs a command as a hidden child with no shell in between and returns what it
// wrote to standard output (standard error is not captured). The child is ended
// after timeoutMs or once more than 16 MiB were collected. The command line is
// split into arguments at blanks; double quotes group an argument.
std::string runCaptured(const std::string& commandLine, int timeoutMs);
std::string runCaptured(const std::vector<std::string>& argv, int timeoutMs);

// Splits a command line the way runCaptured does.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// One argument as a Windows program's start-up code reads it back
// (CommandLineToArgvW rules): quoted when empty or holding blanks, tabs or
// quotes, with inner quotes and the backslashes before them escaped.
std::string quoteWindowsArgument(std::string_view arg);

constexpr std::size_t kRunCapturedLimit = 0x1000000;  // 16 MiB

}  // namespace vxshell
