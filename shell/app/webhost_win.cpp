// The main WebView2 host. It is compiled only where the WebView2 SDK header is
// present; without it the shell behaves as on a PC without the WebView2 runtime.
#include "app/app.h"

#if __has_include(<WebView2.h>)
#include "app/webhost_webview2.inc"
#else
namespace shellplatform {
WebHostStart startMainWebHost() { return WebHostStart::RuntimeMissing; }
}  // namespace shellplatform
#endif
