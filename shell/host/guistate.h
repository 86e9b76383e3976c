// Whether this process has a display for windows and dialogs.
#pragma once

namespace vxshell {

bool guiAvailable();
void setGuiAvailable(bool available);

}  // namespace vxshell
