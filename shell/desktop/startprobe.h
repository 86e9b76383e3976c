// One-shot health check of the data folder at start: write, read back and
// delete a probe file, judge the settings and library files, log one line.
#pragma once

#include <string>

namespace vxshell {

// Thread body; logs the "startprobe: " line. Never fails visibly.
void startProbe();
// The summary line without logging it (what startProbe logs).
std::string runStartProbe();

}  // namespace vxshell
