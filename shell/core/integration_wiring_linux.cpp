#include <X11/Xlib.h>
#include <gtk/gtk.h>

GtkWidget* mainGtkWindow();  // window_linux.cpp

void* integrationNativeMainWindow() { return mainGtkWindow(); }

// The hotkey poll thread has an X connection of its own next to GTK's.
void integrationProcessSetup() { XInitThreads(); }
