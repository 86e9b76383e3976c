// Operating-system primitives behind streamlog.cpp.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vxshell {

namespace streamlog_os {

// Appends `line` to the file at `path` with one write call (created when missing).
void appendLine(const std::string& path, std::string_view line);

// Local wall-clock time of day.
void localTimeOfDay(int& hour, int& minute, int& second);

// The calendar fields of a time in UTC.
void utcCalendar(std::time_t t, std::tm& out);

}  // namespace streamlog_os

}  // namespace vxshell
