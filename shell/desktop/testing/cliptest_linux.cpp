/*
 * Fetches the clipboard text over a second X connection on a helper thread, while the calling
 * thread keeps its GLib main loop turning. The thread sends one conversion request and polls for
 * the answer until the deadline. It writes the text before setting the done flag, and the caller
 * reads it only after the join, so the text itself needs no lock.
 */
#include "desktop/testing/cliptest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vxshell {

namespace testutil {

std::optional<std::string> readClipboardText(int timeoutMs) {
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
      // Polling instead of a blocking wait lets the deadline end the loop when no owner answers.
      if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // An owner that cannot convert to the requested type answers with property None, which
      // leaves the result empty.
      if (e.xselection.property == property) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 4 MiB are read.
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
  // The owner of the selection may be this process: its main loop answers.
  while (!done) {
    // Handles what is pending without blocking, so that the done flag is checked again soon.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  return text;
}

}  // namespace testutil

}  // namespace vxshell
