/*
 * Sets the text directly on the UI thread, otherwise posts a copy there.
 */
#include "desktop/clipboard.h"

#include "host/uiqueue.h"

namespace vxshell {

void copyToClipboard(const std::string& text) {
  if (!onUiThread()) {
    postUiTask([text] { clipboard_os::setText(text); });
    return;
  }
  clipboard_os::setText(text);
}

}  // namespace vxshell
