// The window-list fingerprint of the main window's 3-second check: the time
// of one fingerprint with 40 and 200 mapped, titled top-level windows under
// openbox on a private Xvfb (median and p95 of 500 runs), and the heap
// allocations of the shell's own code in it (operator new calls; the X
// library's reply buffers come on top, one per reply).
#include <gdk/gdk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil_x11.h"
#include "streaming/sources/sources.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vxshell;
using Clock = std::chrono::steady_clock;

namespace {

// Maps `count` titled windows on a connection of their own.
void openWindows(xcb_connection_t* c, int count) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t netWmName =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_NAME"), nullptr)->atom;
  const xcb_atom_t utf8 = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "UTF8_STRING"), nullptr)->atom;
  for (int i = 0; i < count; ++i) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10 * (i % 50), 10 * (i % 40), 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const std::string title = "Fenster " + std::to_string(i) + " – Spiel";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmName, utf8, 8, static_cast<uint32_t>(title.size()),
                        title.data());
    xcb_map_window(c, w);
  }
  xcb_flush(c);
}

void measure(int windows) {
  std::vector<double> us;
  us.reserve(500);
  std::uint64_t hash = 0;
  long allocated = 0;
  for (int run = 0; run < 500; ++run) {
    hash = kWindowListSeed;
    const long before = allocations.load();
    const auto t0 = Clock::now();
    if (!sources_os::hashVisibleWindows(hash)) {
      std::fprintf(stderr, "sources_bench: no window list\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    allocated += allocations.load() - before;
  }
  std::sort(us.begin(), us.end());
  std::printf("window-list fingerprint, %3d windows: median %.0f us, p95 %.0f us, %.2f operator-new calls per run\n",
              windows, us[us.size() / 2], us[us.size() * 95 / 100], static_cast<double>(allocated) / 500.0);
}

}  // namespace

int main() {
  testutil::VirtualDisplay display;
  if (!display.start("1920x1080x24", true)) {
    std::fprintf(stderr, "sources_bench: Xvfb did not start\n");
    return 1;
  }
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(nullptr, nullptr)) return 1;
  xcb_connection_t* clients = xcb_connect(display.display().c_str(), nullptr);
  std::uint64_t warm = kWindowListSeed;
  sources_os::hashVisibleWindows(warm);  // the connection of the check is made once
  int open = 0;
  for (int target : {40, 200}) {
    openWindows(clients, target - open);
    open = target;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // openbox manages them
    measure(target);
  }
  xcb_disconnect(clients);
  return 0;
}
