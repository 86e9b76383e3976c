// The main window's WebView2 control as the Win32 main window uses it. Where
// the SDK is missing, or before the control exists, there is none: nothing is
// shown and texts for the page are dropped.
#pragma once

#include <string>

namespace vxshell {

bool mainWebViewExists();
bool mainWebViewVisible();
void setMainWebViewVisible(bool visible);
void layoutMainWebView();
void focusMainWebView();
// Hands an event or reply (JSON text) to the page.
void postToMainWebView(const std::string& json);

}  // namespace vxshell
