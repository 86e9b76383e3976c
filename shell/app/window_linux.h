// The GTK half of the main window as other Linux code of the shell reaches it.
#pragma once

#include <gtk/gtk.h>

namespace vxshell {

// The main window's GTK widget (null before it exists and after it is destroyed).
GtkWidget* mainGtkWindow();

}  // namespace vxshell
