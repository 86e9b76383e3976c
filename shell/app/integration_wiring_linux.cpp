#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include "app/integration_wiring.h"
#include "app/window_linux.h"

namespace vxshell {

void* integrationNativeMainWindow() { return mainGtkWindow(); }

// The hotkey poll thread has an X connection of its own next to GTK's.
void integrationProcessSetup() { XInitThreads(); }

}  // namespace vxshell
