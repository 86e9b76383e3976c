// The height of a display monitor, for the capture program's output height.
#pragma once

namespace vxshell {

// The height in pixels of the monitor at `outputIdx` in the system's order, or
// of the primary monitor when no monitor has that position; 0 when neither is
// known. Any thread.
int monitorHeight(int outputIdx);

}  // namespace vxshell
