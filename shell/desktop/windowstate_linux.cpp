// Window placement of a GtkWindow on X11. GTK's coordinates are logical pixels;
// with the window's scale factor they become device pixels at 96 * scale DPI.
#include "desktop/windowstate.h"

#include <gtk/gtk.h>

namespace vxshell {

namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool have = false;
};
// Attached to the window as object data. normal is the last rectangle seen outside the kNotNormal
// states, previous the one before it, kept so that onWindowState can go back one step.
struct Tracked {
  Geometry normal, previous;
  GdkWindowState state = static_cast<GdkWindowState>(0);
};

constexpr const char* kKey = "varnix-window-geometry";
// In any of these states the window's current rectangle is not one to restore to, so onConfigure
// ignores it.
constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                           GDK_WINDOW_STATE_TILED;

Tracked* tracked(GtkWindow* w) { return static_cast<Tracked*>(g_object_get_data(G_OBJECT(w), kKey)); }

Geometry current(GtkWindow* w) {
  Geometry g;
  gtk_window_get_position(w, &g.x, &g.y);
  gtk_window_get_size(w, &g.width, &g.height);
  g.have = true;
  return g;
}

gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer) {
  Tracked* t = tracked(GTK_WINDOW(widget));
  GdkWindow* gw = gtk_widget_get_window(widget);
  const int state = gw ? gdk_window_get_state(gw) : 0;
  // Both the live state and the last one reported by the signal must be normal, since the two can
  // change at different moments around a maximize.
  if (t && !(state & kNotNormal) && !(t->state & kNotNormal)) {
    const Geometry g = current(GTK_WINDOW(widget));
    if (!t->normal.have || g.x != t->normal.x || g.y != t->normal.y || g.width != t->normal.width ||
        g.height != t->normal.height) {
      // The old rectangle moves to previous only on a real change; a repeated configure would
      // otherwise make both equal and leave nothing to go back to.
      t->previous = t->normal;
      t->normal = g;
    }
  }
  return FALSE;
}

gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  Tracked* t = tracked(GTK_WINDOW(widget));
  if (!t) return FALSE;
  // Read before the new state overwrites it: the correction below applies only to the step from
  // normal to maximized.
  const bool wasNormal = !(t->state & kNotNormal);
  t->state = event->new_window_state;
  if (wasNormal && (t->state & GDK_WINDOW_STATE_MAXIMIZED) && t->previous.have) {
    // The configure of the maximized size may arrive before the state change;
    // then the last "normal" rectangle already fills the monitor's work area.
    GdkWindow* gw = gtk_widget_get_window(widget);
    GdkDisplay* d = gtk_widget_get_display(widget);
    GdkMonitor* mon = (gw && d) ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (mon) {
      GdkRectangle work{};
      gdk_monitor_get_workarea(mon, &work);
      constexpr int kFrameSlack = 64;  // title bar and borders of the window manager
      // With a 1920x1080 work area, a normal rectangle of 1900x1050 passes both limits, 1856 and
      // 1016, and is replaced by the one before.
      if (t->normal.width >= work.width - kFrameSlack && t->normal.height >= work.height - kFrameSlack)
        t->normal = t->previous;
    }
  }
  return FALSE;
}

bool onSomeMonitor(const StartGeometry& s) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return false;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    // Strict comparisons demand a real overlap: a window starting at x 1920 does not count as on a
    // monitor spanning 0 to 1920.
    if (s.x < r.x + r.width && s.x + s.width > r.x && s.y < r.y + r.height && s.y + s.height > r.y) return true;
  }
  return false;
}

}  // namespace

void trackWindowGeometry(NativeWindow window) {
  if (!window || !GTK_IS_WINDOW(window)) return;
  GtkWindow* w = GTK_WINDOW(window);
  // A second call must not connect the handlers twice or replace the record.
  if (tracked(w)) return;
  auto* t = new Tracked();
  t->normal = current(w);
  // The window owns the record from here; the destroy function frees it with the window's data.
  g_object_set_data_full(G_OBJECT(w), kKey, t, [](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(w, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(onWindowState), nullptr);
}

std::optional<WindowPlacement> readWindowPlacement(NativeWindow window) {
  if (!window || !GTK_IS_WINDOW(window)) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(window);
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gw = gtk_widget_get_window(widget);
  const int state = gw ? gdk_window_get_state(gw) : 0;
  const bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool iconified = state & GDK_WINDOW_STATE_ICONIFIED;
  Geometry g;
  // While maximized the current rectangle would be the maximized one, so the tracked rectangle
  // comes first.
  if (Tracked* t = tracked(w); t && t->normal.have) g = t->normal;
  else g = current(w);
  const int scale = gtk_widget_get_scale_factor(widget) > 0 ? gtk_widget_get_scale_factor(widget) : 1;
  WindowPlacement p;
  p.showCmd = iconified ? 2 : (maximized ? 3 : 1);
  p.flags = (iconified && maximized) ? 2u : 0u;
  p.left = g.x * scale;
  p.top = g.y * scale;
  p.right = (g.x + g.width) * scale;
  p.bottom = (g.y + g.height) * scale;
  // At scale 2 a logical x of 100 is reported as 200 at 192 DPI, which windowStateObject turns
  // back into 100.
  p.dpi = static_cast<unsigned>(96 * scale);
  p.visible = gtk_widget_get_visible(widget);
  return p;
}

void applyStartWindowState(NativeWindow window, const StartGeometry& s) {
  if (!window || !GTK_IS_WINDOW(window)) return;
  GtkWindow* w = GTK_WINDOW(window);
  const int width = s.width > 0 ? s.width : 900, height = s.height > 0 ? s.height : 600;
  gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
  StartGeometry checked = s;
  checked.width = width;
  checked.height = height;
  if (s.hasPosition && onSomeMonitor(checked)) gtk_window_move(w, s.x, s.y);
  trackWindowGeometry(window);
  if (Tracked* t = tracked(w)) {
    // Overwrites what trackWindowGeometry just read, so a window that starts maximized still knows
    // its stored rectangle. Without a position have stays false, and the first normal configure
    // event fills the record.
    t->normal = Geometry{s.hasPosition ? s.x : 0, s.hasPosition ? s.y : 0, width, height, s.hasPosition};
    if (!s.hasPosition) t->normal.have = false;
  }
  if (s.maximized) gtk_window_maximize(w);
}

}  // namespace vxshell
