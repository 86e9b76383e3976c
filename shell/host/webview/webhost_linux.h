// WebKitGTK web views of the shell: one custom scheme "vx" with the four
// virtual hosts, the bridge at document start in the top frame, page messages
// to onWebMessage, and the reload after a web-process failure.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "host/ipcbridge.h"

namespace vxshell {

constexpr const char* kShellScheme = "vx";

// A web view whose page messages go to onWebMessage with `source`: the window
// that owns the view and the message that hands replies to it. Pages are
// loaded with loadShellPage.
WebKitWebView* createShellWebView(const PageSource& source);
void loadShellPage(WebKitWebView* view, const std::string& pageAndQuery);
// Hands an event or reply (JSON text) to the page. Texts of one turn of the UI
// loop go to the page in one script evaluation at the end of the turn.
void deliverToPage(WebKitWebView* view, const std::string& json);
// Evaluates what deliverToPage gathered for the view now.
void flushPendingDelivery(WebKitWebView* view);
// The main window's web view (null before the host started).
WebKitWebView* mainWebKitView();
void setMainWebKitView(WebKitWebView* view);

}  // namespace vxshell
