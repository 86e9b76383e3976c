// What the Win32 main window needs of its WebView2 control. Filled in by the
// WebView2 host where the SDK is present; empty otherwise (no web view).
#pragma once

#include <string>

struct WebView2Hooks {
  bool (*exists)() = nullptr;
  bool (*visible)() = nullptr;
  void (*setVisible)(bool) = nullptr;
  void (*layout)() = nullptr;
  void (*focus)() = nullptr;
  void (*post)(const std::string& json) = nullptr;
};
WebView2Hooks& webView2Hooks();
