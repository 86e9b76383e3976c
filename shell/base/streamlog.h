// The shell's one diagnostic log and the short command runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Path of the stream log: tempDir() + "varnix-stream.log".
std::string streamLogPath();

// Appends "HH:MM:SS  message\n" (local time) to the stream log. One write per
// line, so lines of different threads never interleave. Never fails visibly.
void appendStreamLog(std::string_view message);

// The current UTC time with milliseconds: "2024-01-31T12:34:56.789Z".
std::string utcTimestamp();

// Runs a command as a hidden child with no shell in between and returns what it
// wrote to standard output (standard error is not captured). The child is ended
// after timeoutMs or once more than 16 MiB were collected. The command line is
// split into arguments at blanks; double quotes group an argument.
std::string runCaptured(const std::string& commandLine, int timeoutMs);
std::string runCaptured(const std::vector<std::string>& argv, int timeoutMs);

// Splits a command line the way runCaptured does.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

constexpr std::size_t kRunCapturedLimit = 0x1000000;  // 16 MiB
