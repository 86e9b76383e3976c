// The system clipboard, for text the user pastes elsewhere (a link into a
// chat). Linux: the CLIPBOARD selection through GTK, owned while the process
// lives. Windows: CF_UNICODETEXT.
#pragma once

#include <string>

namespace vxshell {

// Replaces the clipboard's content with the text (UTF-8). Any thread: off the
// UI thread the copy is posted to the UI thread and made there, in posting
// order. Nothing is copied when the clipboard cannot be opened (another
// program holds it, Windows) or there is no display (Linux).
void copyToClipboard(const std::string& text);

namespace clipboard_os {
// UI thread. False when nothing was copied.
bool setText(const std::string& text);
}  // namespace clipboard_os

}  // namespace vxshell
