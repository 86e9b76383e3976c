// The shell's one diagnostic log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

// Path of the stream log: tempDir() + "varnix-stream.log".
std::string streamLogPath();

// Appends "HH:MM:SS  message\n" (local time) to the stream log. One write per
// line, so lines of different threads never interleave. Never fails visibly.
void appendStreamLog(std::string_view message);

// The current UTC time with milliseconds: "2024-01-31T12:34:56.789Z".
std::string utcTimestamp();

}  // namespace vxshell
