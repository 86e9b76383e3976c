#include <gtk/gtk.h>

GtkWidget* mainGtkWindow();  // window_linux.cpp

void* integrationNativeMainWindow() { return mainGtkWindow(); }
