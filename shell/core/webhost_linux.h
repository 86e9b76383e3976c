// WebKitGTK web views of the shell: one custom scheme "vx" with the four
// virtual hosts, the bridge at document start in the top frame, page messages
// to onWebMessage, and the reload after a web-process failure.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "core/uiqueue.h"

constexpr const char* kShellScheme = "vx";

// A web view whose page messages go to onWebMessage with `owner` as the source
// window. Pages are loaded with loadShellPage.
WebKitWebView* createShellWebView(WindowHandle owner);
void loadShellPage(WebKitWebView* view, const std::string& pageAndQuery);
// Hands an event or reply (JSON text) to the page.
void deliverToPage(WebKitWebView* view, const std::string& json);
// The main window's web view (null before the host started).
WebKitWebView* mainWebKitView();
void setMainWebKitView(WebKitWebView* view);
// The main window's GTK widget (null before it exists and after it is destroyed).
GtkWidget* mainGtkWindow();
