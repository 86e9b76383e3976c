// The CLIPBOARD selection through GTK: GTK answers other programs' requests
// from the UI thread's main loop for as long as the process owns it.
#include "desktop/clipboard.h"

#include <gtk/gtk.h>

namespace vxshell {

namespace clipboard_os {

bool setText(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  return true;
}

}  // namespace clipboard_os

}  // namespace vxshell
