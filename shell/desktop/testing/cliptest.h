// Test helper: the system clipboard's text as another program reads it.
// Linux: the CLIPBOARD selection converted to UTF8_STRING over a connection of
// its own to $DISPLAY, while the calling (UI) thread runs its main loop so that
// an owner in this process can answer. Windows: CF_UNICODETEXT.
#pragma once

#include <optional>
#include <string>

namespace vxshell {

namespace testutil {

// nullopt when there is no text on the clipboard (or no display), or none
// arrived within timeoutMs (Linux).
std::optional<std::string> readClipboardText(int timeoutMs = 3000);

}  // namespace testutil

}  // namespace vxshell
