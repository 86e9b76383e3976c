// The main window on GTK 3 (X11): undecorated, with its own resize border.
#include "app/window.h"
#include "app/window_linux.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "app/app.h"
#include "host/appstate.h"
#include "host/webview/webhost_linux.h"

namespace vxshell {

namespace {

// Implements the native half of the main window with GTK 3 on X11. createMainWindow builds the one
// GTK window behind g_window and connects its signals. startMainWebHost later places the web view
// inside it. Requests go out through GtkMainWindow's overrides; what GTK reports back arrives in
// the signal handlers, which update g_window's fields before calling the portable onMain...
// functions. Once the window is destroyed, its pointers are null, and the overrides that use them
// check for that.
std::string rectText(int l, int t, int r, int b) {
  return std::to_string(l) + "," + std::to_string(t) + "-" + std::to_string(r) + "," + std::to_string(b);
}

// Right has no case of its own and shares the default with Client, so callers must rule out Client
// first, as onPress does.
GdkWindowEdge edgeFor(HitCode code) {
  switch (code) {
    case HitCode::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
    case HitCode::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
    case HitCode::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case HitCode::BottomRight: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case HitCode::Top: return GDK_WINDOW_EDGE_NORTH;
    case HitCode::Bottom: return GDK_WINDOW_EDGE_SOUTH;
    case HitCode::Left: return GDK_WINDOW_EDGE_WEST;
    default: return GDK_WINDOW_EDGE_EAST;
  }
}

const char* cursorFor(HitCode code) {
  switch (code) {
    case HitCode::TopLeft: return "nw-resize";
    case HitCode::TopRight: return "ne-resize";
    case HitCode::BottomLeft: return "sw-resize";
    case HitCode::BottomRight: return "se-resize";
    case HitCode::Top: return "n-resize";
    case HitCode::Bottom: return "s-resize";
    case HitCode::Left: return "w-resize";
    case HitCode::Right: return "e-resize";
    default: return "default";
  }
}

class GtkMainWindow : public NativeMainWindow {
 public:
  GtkWidget* window = nullptr;
  // Set by startMainWebHost and null before that; the window, as its container, keeps the widget
  // alive, and onDestroy clears the pointer.
  WebKitWebView* view = nullptr;
  // Both flags follow window-state events, not the requests made in show(), so they change only
  // once GTK has heard from the window manager.
  bool iconified = false;
  bool isMaximized = false;
  // Size from the latest configure event, which lets onConfigure tell a resize from a plain move.
  int lastWidth = 0, lastHeight = 0;
  // X11 id of the remembered window; 0 means none.
  Window previousForeground = 0;

  bool visible() override { return window && gtk_widget_get_visible(window); }
  bool minimized() override { return iconified; }
  bool maximized() override { return isMaximized; }
  bool isForeground() override { return window && gtk_window_is_active(GTK_WINDOW(window)); }
  // The state request comes before the showing, so a window that is still hidden appears in that
  // state. Minimize also ends with the flag set: mainWindowVisible separates shown from hidden and
  // says nothing about minimised.
  void show(ShowCommand command) override {
    if (!window) return;
    GtkWindow* w = GTK_WINDOW(window);
    switch (command) {
      case ShowCommand::Maximized: gtk_window_maximize(w); break;
      case ShowCommand::Restore: gtk_window_deiconify(w); break;
      case ShowCommand::Minimize: gtk_window_iconify(w); break;
      case ShowCommand::Unmaximize: gtk_window_unmaximize(w); break;
      default: break;
    }
    gtk_widget_show_all(window);
    mainWindowVisible.store(true);
  }
  void hide() override {
    if (window) gtk_widget_hide(window);
    mainWindowVisible.store(false);
  }
  // gtk_widget_destroy runs onDestroy before it returns, so the flag is already false when
  // onMainDestroyed is called.
  void destroy() override {
    mainWindowVisible.store(false);
    if (window) gtk_widget_destroy(window);
  }
  void forceForeground() override {
    if (window) gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  }
  void rememberPreviousForeground() override {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || !GDK_IS_X11_SCREEN(screen)) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!active) return;
    const Window xid = gdk_x11_window_get_xid(active);
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    // When our own window is active, the id remembered earlier stays, so it still names the last
    // other window.
    if (!own || xid != gdk_x11_window_get_xid(own)) previousForeground = xid;
    // GDK hands out the active window with a reference that the caller must release.
    g_object_unref(active);
  }
  void restorePreviousForeground() override {
    if (!previousForeground) return;
    GdkDisplay* display = gdk_display_get_default();
    // The result is null when that window has gone; the id is then simply forgotten below.
    GdkWindow* other = display ? gdk_x11_window_foreign_new_for_display(display, previousForeground) : nullptr;
    if (other) {
      gdk_window_deiconify(other);
      gdk_window_focus(other, GDK_CURRENT_TIME);
      g_object_unref(other);
    }
    previousForeground = 0;
  }
  std::int64_t nativeId() override {
    // A GTK window has no X11 window until it is realised; the id is 0 until then.
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    return own && GDK_IS_X11_WINDOW(own) ? static_cast<std::int64_t>(gdk_x11_window_get_xid(own)) : 0;
  }
  std::int64_t previousForegroundId() override { return static_cast<std::int64_t>(previousForeground); }
  bool nativeWindowExists(std::int64_t id) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || id <= 0) return false;
    XWindowAttributes attributes;
    // A stale id makes the X server answer with an error, which would end the program under GDK's
    // default handler. The trap catches it, and both the call's status and the trapped error must
    // be good.
    gdk_x11_display_error_trap_push(display);
    const Status ok = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), static_cast<Window>(id), &attributes);
    const int error = gdk_x11_display_error_trap_pop(display);
    return ok != 0 && error == 0;
  }
  bool hasWebView() override { return view != nullptr; }
  bool webViewVisible() override { return view && gtk_widget_get_visible(GTK_WIDGET(view)); }
  void setWebViewVisible(bool on) override {
    if (view) gtk_widget_set_visible(GTK_WIDGET(view), on);
  }
  // The margins leave a strip of the bare window around the page where the resize border can be
  // grabbed; a maximised window cannot be resized by its edges and needs none.
  void layoutWebView() override {
    if (!view) return;
    GtkWidget* w = GTK_WIDGET(view);
    const bool max = isMaximized;
    gtk_widget_set_margin_start(w, max ? 0 : 6);
    gtk_widget_set_margin_top(w, max ? 0 : 3);
    gtk_widget_set_margin_end(w, max ? 0 : 6);
    gtk_widget_set_margin_bottom(w, max ? 0 : 6);
  }
  void focusWebView() override {
    if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  void postToWebView(const std::string& json) override { deliverToPage(view, json); }
  std::string geometryText() override {
    int x = 0, y = 0, w = 0, h = 0;
    if (window) {
      gtk_window_get_position(GTK_WINDOW(window), &x, &y);
      gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    }
    GdkRectangle work{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    GdkMonitor* mon = display && gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (mon) gdk_monitor_get_workarea(mon, &work);
    // One rectangle serves as both window and client area because the window is undecorated. At
    // 100,50 with size 800 x 560 it reads "100,50-900,610".
    const std::string r = rectText(x, y, x + w, y + h);
    return "fenster=" + r + " client=" + r + " arbeit=" +
           rectText(work.x, work.y, work.x + work.width, work.y + work.height);
  }
};

GtkMainWindow g_window;

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  onMainClose();
  return TRUE;  // the close logic decides (hide or destroy)
}

// The pointers are cleared before onMainDestroyed, so code running from there already finds no
// window and no web view.
void onDestroy(GtkWidget*, gpointer) {
  g_window.window = nullptr;
  g_window.view = nullptr;
  setMainWebKitView(nullptr);
  onMainDestroyed();
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer) {
  // The old value is kept because both fields are updated before onMainSize, whose callees may ask
  // maximized(). An event that only ends the minimised state updates iconified but reports no size
  // change.
  const bool wasMax = g_window.isMaximized;
  g_window.iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  g_window.isMaximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED && g_window.iconified) {
    onMainSize(SizeKind::Minimized);
  } else if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED && wasMax != g_window.isMaximized) {
    onMainSize(g_window.isMaximized ? SizeKind::Maximized : SizeKind::Restored);
  }
  return FALSE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer) {
  if (g_window.iconified) return FALSE;
  const bool resized = e->width != g_window.lastWidth || e->height != g_window.lastHeight;
  g_window.lastWidth = e->width;
  g_window.lastHeight = e->height;
  // Going from 800 x 560 to 900 x 560 reports Restored; a further event at 900 x 560 is a move and
  // takes the other branch. So does a new size while maximised. The first event counts as a
  // resize, since the stored size starts at 0 x 0.
  if (resized && !g_window.isMaximized) {
    onMainSize(SizeKind::Restored);  // a restored window changed its size
  } else if (g_window.visible()) {
    onMainExitSizeMove();
  }
  return FALSE;
}

HitCode hitAt(double x, double y) {
  if (g_window.isMaximized || !g_window.window) return HitCode::Client;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(g_window.window), &w, &h);
  return frameHitTest(static_cast<int>(x), static_cast<int>(y), w, h);
}

gboolean onPress(GtkWidget* widget, GdkEventButton* e, gpointer) {
  // A double click also delivers GDK_2BUTTON_PRESS events; only the plain press may start a drag.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  const HitCode code = hitAt(e->x, e->y);
  if (code == HitCode::Client) return FALSE;
  // The window manager carries out the drag from here, which is why it needs root coordinates and
  // the event's time.
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), edgeFor(code), static_cast<gint>(e->button),
                               static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

gboolean onMotion(GtkWidget* widget, GdkEventMotion* e, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return FALSE;
  // Away from the border the name is "default", which takes back a resize cursor set earlier.
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursorFor(hitAt(e->x, e->y)));
  gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
  return FALSE;
}

}  // namespace

GtkWidget* mainGtkWindow() { return g_window.window; }

namespace app_os {

int systemDpi() { return 96; }  // GTK sizes are logical pixels; the scale factor does the rest

bool rectOnSomeMonitor(int x, int y, int w, int h) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle m;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
    // The comparisons are strict, so touching is not enough: on a monitor spanning x 0 to 1280, a
    // window at x = 1280 is off it, while one at 1279 overlaps by a pixel.
    if (x < m.x + m.width && x + w > m.x && y < m.y + m.height && y + h > m.y) return true;
  }
  return false;
}

bool createMainWindow(const StartGeometry& g) {
  if (!gdk_display_get_default()) return false;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window.window = w;
  gtk_window_set_title(GTK_WINDOW(w), "Varnix");
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  applyStartWindowState(w, g);
  // At 96 DPI this gives 700 x 500, in logical pixels like all GTK sizes.
  const PixelSize min = minimumTrackSize(96);
  GdkGeometry hints{};
  hints.min_width = min.width;
  hints.min_height = min.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0f0f0f; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Press and motion events must be requested explicitly, or onPress and onMotion could miss them.
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_signal_connect(w, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(w, "button-press-event", G_CALLBACK(onPress), nullptr);
  g_signal_connect(w, "motion-notify-event", G_CALLBACK(onMotion), nullptr);
  createMainWindowHandle(&g_window);
  return true;
}

void showMainAtStart(bool maximized) { g_window.show(maximized ? ShowCommand::Maximized : ShowCommand::Default); }

// Needs createMainWindow first, for the container and for the mainWindow handle passed to the page
// as its message target.
WebHostStart startMainWebHost() {
  if (!g_window.window) return WebHostStart::RuntimeMissing;
  WebKitWebView* view = createShellWebView(PageSource{mainWindow.load(), WM_SHELL_WEBMSG});
  g_window.view = view;
  setMainWebKitView(view);
  gtk_container_add(GTK_CONTAINER(g_window.window), GTK_WIDGET(view));
  g_window.layoutWebView();
  // If the window was shown before the view existed, its show_all did not reach the view;
  // otherwise the later show() does so.
  if (gtk_widget_get_visible(g_window.window)) gtk_widget_show(GTK_WIDGET(view));
  loadShellPage(view, "index.html");
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return WebHostStart::Started;
}

}  // namespace app_os

}  // namespace vxshell
