// Monitors from GDK, asked on the UI thread where GDK lives; the window-list
// fingerprint from the X server's list of managed windows, over a connection
// of its own (so that a window gone while we look is an error reply here and
// never reaches GDK's error handler). The requests for all windows go out
// before the first reply is read: a check costs three or four round trips
// however many windows there are.
#include <gdk/gdk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>

#include "host/uiqueue.h"
#include "streaming/sources/sources.h"

namespace vxshell {

namespace sources_os {

namespace {

void appendMonitorsHere(nlohmann::json& list) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    int width = 0, height = 0;
    if (monitor) {
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      // GDK counts in application pixels; the capture program sees device pixels.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      width = geometry.width * scale;
      height = geometry.height * scale;
    }
    list.push_back(monitorSource(i, width, height, monitor != nullptr && monitor == primary));
  }
}

// How long another thread waits for the UI thread's answer.
constexpr auto kUiAnswerWait = std::chrono::seconds(2);

// Windows asked for per check, and at most this many requests in flight.
constexpr std::uint32_t kMaxWindows = 4096;
constexpr std::size_t kBatch = 256;
constexpr std::uint32_t kTitleWords = 1 << 16;  // property length asked for, in 32-bit units

struct XServer {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t stacking = 0, clients = 0, netWmName = 0, utf8String = 0;
  char name[256] = {};  // the display it is connected to
};
XServer server;

void disconnect() {
  if (server.connection) xcb_disconnect(server.connection);
  server = XServer{};
}

xcb_atom_t atom(const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      server.connection, xcb_intern_atom(server.connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// The connection to GDK's display, made on the first check and again when it
// broke or GDK's display changed.
bool connectToGdkDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  const char* name = display ? gdk_display_get_name(display) : nullptr;
  if (!name || std::strlen(name) >= sizeof server.name) return false;
  if (server.connection && !xcb_connection_has_error(server.connection) && std::strcmp(server.name, name) == 0)
    return true;
  disconnect();
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name, &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return false;
  }
  server.connection = c;
  server.root = it.data->root;
  std::strcpy(server.name, name);
  server.stacking = atom("_NET_CLIENT_LIST_STACKING");
  server.clients = atom("_NET_CLIENT_LIST");
  server.netWmName = atom("_NET_WM_NAME");
  server.utf8String = atom("UTF8_STRING");
  return true;
}

// The window list of the reply when it holds one.
bool windowsOf(xcb_get_property_reply_t* reply, const xcb_window_t*& windows, std::uint32_t& count) {
  if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return false;
  count = static_cast<std::uint32_t>(xcb_get_property_value_length(reply)) / 4;
  windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  return count > 0;
}

// A title property's length in UTF-16 units, to its first NUL; 0 for none.
std::size_t titleUnits(xcb_get_property_reply_t* reply) {
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return 0;
  const auto* text = static_cast<const char*>(xcb_get_property_value(reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
  const void* nul = std::memchr(text, 0, length);
  const std::string_view title(text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length);
  // WM_NAME of type STRING is Latin-1: one unit a byte.
  return reply->type == XCB_ATOM_STRING ? title.size() : utf16Units(title);
}

// Folds one batch of windows: their attributes and _NET_WM_NAME together,
// then WM_NAME for the mapped ones that have no _NET_WM_NAME.
void foldBatch(const xcb_window_t* windows, std::size_t count, std::uint64_t& hash) {
  xcb_connection_t* c = server.connection;
  xcb_get_window_attributes_cookie_t attributes[kBatch];
  xcb_get_property_cookie_t titles[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    attributes[i] = xcb_get_window_attributes(c, windows[i]);
    titles[i] = xcb_get_property(c, 0, windows[i], server.netWmName, server.utf8String, 0, kTitleWords);
  }
  bool viewable[kBatch];
  std::size_t units[kBatch];
  bool needWmName = false;
  for (std::size_t i = 0; i < count; ++i) {
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, attributes[i], nullptr);
    viewable[i] = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    xcb_get_property_reply_t* t = xcb_get_property_reply(c, titles[i], nullptr);
    units[i] = titleUnits(t);
    std::free(t);
    if (viewable[i] && units[i] == 0) {
      titles[i] = xcb_get_property(c, 0, windows[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleWords);
      needWmName = true;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!viewable[i]) continue;
    if (needWmName && units[i] == 0) {
      xcb_get_property_reply_t* t = xcb_get_property_reply(c, titles[i], nullptr);
      units[i] = titleUnits(t);
      std::free(t);
    }
    if (units[i] > 0) hash = foldWindow(hash, windows[i], units[i]);
  }
}

}  // namespace

void appendMonitorSources(nlohmann::json& list) {
  if (onUiThread()) {
    appendMonitorsHere(list);
    return;
  }
  auto answer = std::make_shared<std::promise<nlohmann::json>>();
  std::future<nlohmann::json> result = answer->get_future();
  postUiTask([answer] {
    nlohmann::json monitors = nlohmann::json::array();
    appendMonitorsHere(monitors);
    answer->set_value(std::move(monitors));
  });
  if (result.wait_for(kUiAnswerWait) != std::future_status::ready) return;
  for (auto& entry : result.get()) list.push_back(std::move(entry));
}

bool hashVisibleWindows(std::uint64_t& hash) {
  if (!connectToGdkDisplay()) return false;
  xcb_connection_t* c = server.connection;
  // The window manager's list in stacking order, else its list in mapping
  // order, else (no window manager) the root's children.
  const xcb_get_property_cookie_t stackingCookie =
      xcb_get_property(c, 0, server.root, server.stacking, XCB_ATOM_WINDOW, 0, kMaxWindows);
  const xcb_get_property_cookie_t clientsCookie =
      xcb_get_property(c, 0, server.root, server.clients, XCB_ATOM_WINDOW, 0, kMaxWindows);
  xcb_get_property_reply_t* stacking = xcb_get_property_reply(c, stackingCookie, nullptr);
  xcb_get_property_reply_t* clients = xcb_get_property_reply(c, clientsCookie, nullptr);
  xcb_query_tree_reply_t* tree = nullptr;
  const xcb_window_t* windows = nullptr;
  std::uint32_t count = 0;
  if (!windowsOf(stacking, windows, count) && !windowsOf(clients, windows, count)) {
    tree = xcb_query_tree_reply(c, xcb_query_tree(c, server.root), nullptr);
    if (tree) {
      windows = xcb_query_tree_children(tree);
      count = static_cast<std::uint32_t>(xcb_query_tree_children_length(tree));
    }
  }
  for (std::uint32_t done = 0; done < count && done < kMaxWindows;) {
    const std::size_t n = std::min<std::size_t>(kBatch, count - done);
    foldBatch(windows + done, n, hash);
    done += static_cast<std::uint32_t>(n);
  }
  std::free(tree);
  std::free(clients);
  std::free(stacking);
  return !xcb_connection_has_error(c);
}

}  // namespace sources_os

}  // namespace vxshell
