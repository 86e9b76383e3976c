// Secondary web windows on GTK 3 (X11): an undecorated toplevel that stays
// above the others, has no taskbar or pager entry, never accepts the focus and
// is mapped without activation, holding a WebKitGTK view of the shell's web
// context.
//
// Sizes: GDK works in logical pixels, which the monitor's integer scale factor
// maps to device pixels. The DPI of these windows is the text resolution on
// top of that: GTK's own (Xft/DPI from the XSETTINGS manager) when a manager
// runs, otherwise the X resource Xft.dpi divided by the scale factor, else 96.
// The page is zoomed by the same ratio, so that it fills a window sized for it.
#include "host/webview/webwindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/webview/webhost_linux.h"

namespace vxshell {

namespace {

// Tries three lookups in turn: the monitor at the point 0,0, the one the display marks as primary,
// then the first in its list. The result is null only when none of them finds a monitor, so
// callers have to accept null.
GdkMonitor* primaryMonitor(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// A null monitor leaves the rectangle at its zeros, so callers get 0 x 0 at 0,0 rather than an
// error.
ScreenRect workAreaOf(GdkMonitor* monitor) {
  GdkRectangle r{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// "Xft.dpi" from the root window's resource database as xrdb left it (read
// anew each time: Xlib keeps the copy it found when the display was opened).
int xftDpiResource(Display* dpy) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom rm = XInternAtom(dpy, "RESOURCE_MANAGER", False);
  // The length limit counts 32-bit units, so 1 << 20 lets up to 4 MiB through in one call. A
  // missing property also returns Success but leaves data null, hence the second test.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), rm, 0, 1 << 20, False, XA_STRING, &type, &format, &n, &after,
                         &data) != Success ||
      !data) {
    if (data) XFree(data);
    return 0;
  }
  // Copied by length into a string of our own, so that Xlib's buffer can be freed at once and the
  // parsing below needs no cleanup.
  const std::string db(reinterpret_cast<const char*>(data), n);
  XFree(data);
  size_t pos = 0;
  while (pos < db.size()) {
    size_t end = db.find('\n', pos);
    // The last line may lack a newline; it then ends with the text, and pos moves past the size,
    // which ends the loop.
    if (end == std::string::npos) end = db.size();
    const std::string line = db.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    // 8 is the length of "Xft.dpi:". strtod skips the blank or tab after it, so "Xft.dpi:\t120"
    // gives 120, and text that is no number gives 0.
    const double v = std::strtod(line.c_str() + 8, nullptr);
    // A value outside 24 to 1000 does not end the search; a later line may still supply a usable
    // one. 0 therefore means that no usable entry was found.
    if (v >= 24 && v <= 1000) return static_cast<int>(std::lround(v));
  }
  return 0;
}

// The owner of the XSETTINGS selection decides which source counts: with an owner GTK's resolution
// is used as it is, without one the X resource, which has to be divided by the scale factor first.
// Without an X11 display the answer is 96.
int textDpi(GdkMonitor* monitor) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 96;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  // The selection is named per screen: screen 0 gives "_XSETTINGS_S0".
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(dpy));
  if (XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None) {
    const double r = gdk_screen_get_resolution(gdk_display_get_default_screen(display));
    // GDK reports -1 when no resolution has been set, which becomes 96 here.
    return r > 0 ? static_cast<int>(std::lround(r)) : 96;
  }
  const int resource = xftDpiResource(dpy);
  if (resource <= 0) return 96;
  const int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  // The scale factor already enlarges everything, so it is taken out of the resource: 192 at scale
  // 2 gives 96, and so a zoom of 1.0. The lower bound holds after the division too: 40 at scale 2
  // gives 24, not 20.
  return std::max(24, resource / scale);
}

// Owns one reference to the window, one to the view, and the message handle. The handle's callback
// and the view's signal handlers hold a raw pointer to this object, so the destructor has to cut
// both before the members go away.
class GtkWebWindow : public WebWindow {
 public:
  explicit GtkWebWindow(const WebWindowSpec& spec) : replyMessage_(spec.replyMessage) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps a reference of its own to a toplevel and drops it in gtk_widget_destroy(). This
    // additional one keeps the pointer valid until the destructor releases it.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, spec.title.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!spec.className.empty()) gtk_window_set_wmclass(w, spec.className.c_str(), spec.className.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    char css[96];
    // The mask keeps the number to six hex digits, as CSS expects: 0x1a2b3c gives #1a2b3c.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", spec.background & 0xffffffu);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    setGeometry(spec.rect);
    // Creates the X window without mapping it. nativeId() and monitor() depend on it while the
    // window is still hidden, and applyZoom() below already asks for the monitor.
    gtk_widget_realize(window_);

    // Made before the view, because the view's PageSource carries this handle as the place for
    // replies. Messages with another id are ignored.
    handle_ = createWindowHandle([this](WindowHandle, UiMessage& m) {
      if (m.id == replyMessage_) postToPage(m.text);
    });
    view_ = createShellWebView(PageSource{handle_, replyMessage_});
    g_object_ref_sink(view_);
    // GDK wants each channel as 0 to 1, so 0xff becomes 1.0 and 0x33 becomes 0.2.
    GdkRGBA bg{((spec.background >> 16) & 0xff) / 255.0, ((spec.background >> 8) & 0xff) / 255.0,
               (spec.background & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    applyZoom();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Connected before loadShellPage(), so that the first load's start and failure are recorded in
    // pending_ as well.
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    loadShellPage(view_, spec.page);
  }

  // The handle goes first, so that no further text is delivered to a view that is being released.
  // The window is destroyed last, as the view is its child.
  ~GtkWebWindow() override {
    destroyWindowHandle(handle_);
    if (view_) {
      // The view may outlive this object if something else holds a reference; without this step
      // its signals would then call into freed memory.
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_unref(view_);
    }
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  WindowHandle handle() const override { return handle_; }
  // Gives 0 when the window is not realized or is not an X11 window.
  std::int64_t nativeId() const override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    return gw && GDK_IS_X11_WINDOW(gw) ? static_cast<std::int64_t>(gdk_x11_window_get_xid(gw)) : 0;
  }
  bool hasView() const override { return view_ != nullptr; }
  void postToPage(const std::string& json) override { deliverToPage(view_, json); }
  // Replaces an earlier callback. It is called from onLoadChanged() for loads that finish after
  // this point.
  void onNavigationCompleted(std::function<void(const NavigationResult&)> callback) override {
    navigated_ = std::move(callback);
  }

  void runScript(const std::string& script,
                 std::function<void(const std::optional<std::string>&)> done) override {
    using Done = std::function<void(const std::optional<std::string>&)>;
    // The evaluation ends later, on the main loop, so the callback travels as a heap copy in the
    // user data. The completion function takes it back into a unique_ptr, which frees it on every
    // path.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> callback(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          std::optional<std::string> text;
          if (value) {
            // Gives null for a value that has no JSON form; text then stays empty, just as it does
            // after a script error.
            char* json = jsc_value_to_json(value, 0);
            if (json) text = json;
            g_free(json);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (*callback) (*callback)(text);
        },
        new Done(std::move(done)));
  }

  void reload() override { webkit_web_view_reload(view_); }

  // GTK gives the size in logical pixels, so it is multiplied by the scale factor: 400 x 100 at
  // scale 2 gives 800 x 200.
  ScreenRect viewBounds() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window_);
    return {0, 0, w * scale, h * scale};
  }
  bool viewVisible() const override { return gtk_widget_get_visible(GTK_WIDGET(view_)); }
  void setViewVisible(bool visible) override { gtk_widget_set_visible(GTK_WIDGET(view_), visible); }

  // The zoom is set again because dpi() reads the text resolution anew, and it may have changed
  // since the last call.
  void place(const ScreenRect& rect) override {
    setGeometry(rect);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    applyZoom();
  }
  void showWithoutActivation() override {
    // Neither focus on map nor input focus (WM_HINTS input false), and a user
    // time of 0, so the window manager leaves the focus where it is.
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_x11_window_set_user_time(gw, 0);
    gtk_widget_show(window_);
  }
  void hide() override { gtk_widget_hide(window_); }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  int dpi() const override { return textDpi(monitor()); }
  ScreenRect workArea() const override { return workAreaOf(monitor()); }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowHandle handle_ = 0;
  std::uint32_t replyMessage_ = 0;
  std::function<void(const NavigationResult&)> navigated_;
  // Outcome of the load in progress: reset when a load starts, marked as failed by either signal
  // handler, and handed out when the load finishes.
  NavigationResult pending_;

  // Falls back to the primary monitor when the window has no GDK window or no monitor is found for
  // it. Null is possible, and textDpi() and workAreaOf() accept it.
  GdkMonitor* monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    return m ? m : primaryMonitor(display);
  }

  void setGeometry(const ScreenRect& r) {
    GtkWindow* w = GTK_WINDOW(window_);
    // GTK refuses a width or height below 1, so an empty rectangle becomes 1 x 1.
    gtk_window_resize(w, std::max(1, r.width), std::max(1, r.height));
    gtk_window_move(w, r.x, r.y);
  }

  // 96 DPI is a zoom of 1.0, so 144 DPI gives 1.5.
  void applyZoom() {
    if (view_) webkit_web_view_set_zoom_level(view_, dpi() / 96.0);
  }

  static void onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // Only recorded here. WebKit reports the load as finished after a failure too, and
    // onLoadChanged() then makes the one call to the callback.
    self->pending_.ok = false;
    self->pending_.errorStatus = error ? error->code : 0;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // A load counts as good until a failure or an error status says otherwise; this also clears
      // what the previous load left behind.
      self->pending_ = NavigationResult{true, 0};
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A page that the host answered with an error status did not load either.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    // A 404 answer thus gives ok = false while errorStatus stays 0, since the web view itself met
    // no error.
    if (response && webkit_uri_response_get_status_code(response) >= 400) self->pending_.ok = false;
    // Copied first, so that a callback that starts another load cannot change the result it is
    // reading.
    const NavigationResult result = self->pending_;
    if (self->navigated_) self->navigated_(result);
  }
};

}  // namespace

// Without a display no GTK window can be made, so this is tested before the constructor runs.
std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec) {
  if (!gdk_display_get_default()) return nullptr;
  return std::make_unique<GtkWebWindow>(spec);
}

// Without a display textDpi() gets a null monitor and answers 96.
int webWindowSystemDpi() {
  GdkDisplay* display = gdk_display_get_default();
  return textDpi(display ? primaryMonitor(display) : nullptr);
}

ScreenRect primaryWorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  return workAreaOf(display ? primaryMonitor(display) : nullptr);
}

}  // namespace vxshell
