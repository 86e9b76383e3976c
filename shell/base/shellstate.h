// The one process-wide lock of the shell's shared records: the stream's child
// processes and capture state, and the games' launch list and external-game
// map. Held only for short reads and changes, never across a file write, an
// HTTP request, a child start or a sleep.
#pragma once

#include <mutex>

namespace vxshell {

extern std::mutex shellStateMutex;

}  // namespace vxshell
