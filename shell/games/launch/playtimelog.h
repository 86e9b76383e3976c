// The play-time log: playtime-log.txt in the data folder, one UTC-stamped line
// per launch, refusal, sighting, end and time-out. Only ever appended to.
#pragma once

#include <string>

namespace vxshell {

// Appends "<UTC time with milliseconds>  <text>\n" to <folder>/playtime-log.txt.
// The appends of this process are serialised; a file that cannot be opened
// loses the line without a report. Any thread.
void appendPlaytimeLog(const std::string& folder, const std::string& text);

}  // namespace vxshell
