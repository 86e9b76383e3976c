// The main WebView2 host. It is compiled only where the WebView2 SDK header is
// present; without it the shell behaves as on a PC without the WebView2 runtime.
#include "app/app.h"
#include "app/webhost/webhost_win.h"

#if __has_include(<WebView2.h>)
#include "app/webhost/webhost_webview2.inc"
#else

namespace vxshell {

namespace app_os {
WebHostStart startMainWebHost() { return WebHostStart::RuntimeMissing; }
}  // namespace app_os

bool mainWebViewExists() { return false; }
bool mainWebViewVisible() { return false; }
void setMainWebViewVisible(bool) {}
void layoutMainWebView() {}
void focusMainWebView() {}
void postToMainWebView(const std::string&) {}

}  // namespace vxshell
#endif
