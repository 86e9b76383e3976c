// Test helper: the system clipboard's text as another program reads it.
// Linux: the CLIPBOARD selection converted to UTF8_STRING over a connection of
// its own to $DISPLAY, while the calling (UI) thread runs its main loop so that
// an owner in this process can answer. Windows: CF_UNICODETEXT.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/fileutil.h"
#else
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace vxshell {

namespace testutil {

#ifdef _WIN32

inline std::optional<std::string> readClipboardText(int = 0) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* w = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = toUtf8(std::wstring(w));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

#else

inline std::optional<std::string> readClipboardText(int timeoutMs = 3000) {
  std::optional<std::string> text;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      done = true;
      return;
    }
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "VARNIX_TEST_CLIPBOARD", False);
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      XEvent e;
      if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (e.xselection.property == property) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            type == utf8 && data)
          text = std::string(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
      }
      break;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    done = true;
  });
  while (!done) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  return text;
}

#endif

}  // namespace testutil

}  // namespace vxshell
