// Operating-system primitives behind fileutil.cpp; one implementation per platform.
#pragma once

#include <string>
#include <string_view>

namespace vxshell {

namespace fileutil_os {

enum class WriteStage { Ok, Open, Write, Move };

// Writes `content` to `tmp`, flushes it to disk, closes it and renames it over
// `target`. On a write or move failure the temporary file is removed. `err`
// receives the system error code of the failing step. `ownerOnly` makes the
// file readable by its owner only where the platform needs that said.
WriteStage replaceFile(const std::string& target, const std::string& tmp, std::string_view content,
                       unsigned long& err, bool ownerOnly);

}  // namespace fileutil_os

}  // namespace vxshell
