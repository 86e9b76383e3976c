// The page's window channels and an ordinary settings channel, from a real
// WebKitGTK page through the bridge and the wired channel table, against a
// real X server with a window manager (own Xvfb and openbox). The window's
// state is read back from the X server over a connection of the test's own.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/testutil_webkit.h"
#include "app/channels_host.h"
#include "host/dispatch.h"
#include "base/fileutil.h"
#include "host/guistate.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "host/testutil_uiloop.h"
#include "host/webview/webhost_linux.h"
#include "app/window_linux.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the UI loop until the predicate holds (checked every 20 ms).
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return testutil::pumpUiUntil(pred, timeoutMs);
}

using testutil::runJs;

json invokeFromPage(const std::string& channel, const json& args = json::array()) {
  return runJs("const ipc = window.require('electron').ipcRenderer; return await ipc.invoke('" + channel +
               "', ..." + args.dump() + ");");
}

// The window as the X server and the window manager see it.
struct XState {
  bool exists = false;
  bool viewable = false;
  long wmState = 0;  // ICCCM WM_STATE: 0 withdrawn, 1 normal, 3 iconic
  bool maxVert = false, maxHorz = false, hidden = false;
};

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

class XProbe {
 public:
  Display* dpy = nullptr;
  bool open() {
    dpy = XOpenDisplay(nullptr);
    return dpy != nullptr;
  }
  ~XProbe() {
    if (dpy) XCloseDisplay(dpy);
  }
  bool wmRunning() {
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                       &n, &after, &data) == Success &&
                    n == 1;
    if (data) XFree(data);
    return ok;
  }
  XState read(Window w) {
    XState s;
    XSync(dpy, False);
    auto* old = XSetErrorHandler(ignoreXErrors);
    XWindowAttributes a;
    s.exists = XGetWindowAttributes(dpy, w, &a) != 0;
    XSync(dpy, False);
    if (s.exists) {
      s.viewable = a.map_state == IsViewable;
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      const Atom wmStateAtom = XInternAtom(dpy, "WM_STATE", False);
      if (XGetWindowProperty(dpy, w, wmStateAtom, 0, 2, False, wmStateAtom, &type, &format, &n, &after, &data) ==
              Success &&
          data && n >= 1)
        s.wmState = reinterpret_cast<long*>(data)[0];
      if (data) XFree(data);
      data = nullptr;
      const Atom netState = XInternAtom(dpy, "_NET_WM_STATE", False);
      if (XGetWindowProperty(dpy, w, netState, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
              Success &&
          data) {
        const Atom vert = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        const Atom horz = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
        for (unsigned long i = 0; i < n; ++i) {
          const Atom at = reinterpret_cast<Atom*>(data)[i];
          s.maxVert |= at == vert;
          s.maxHorz |= at == horz;
          s.hidden |= at == hidden;
        }
      }
      if (data) XFree(data);
    }
    XSync(dpy, False);
    XSetErrorHandler(old);
    return s;
  }
};

testutil::IsolatedFolders* g_folders = nullptr;
testutil::VirtualDisplay g_display;
XProbe* g_probe = nullptr;
Window g_xid = 0;

XState xstate() { return g_probe->read(g_xid); }
bool normalShown(const XState& s) { return s.exists && s.viewable && s.wmState == 1 && !s.hidden; }

class WindowChannelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_folders = new testutil::IsolatedFolders("window-channels");
    fs::permissions(g_folders->temp.substr(0, g_folders->temp.rfind('/')), fs::perms::owner_all);
    ASSERT_TRUE(g_display.start("1280x800x24")) << "Xvfb gave no display";
    g_probe = new XProbe;
    ASSERT_TRUE(g_probe->open());
    ASSERT_TRUE(testutil::waitUntil([] { return g_probe->wmRunning(); }, 10000)) << "openbox did not start";

    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    setGuiAvailable(true);
    initUiThread();
    installShellChannels();
    const fs::path ui = fs::path(g_folders->root) / "ui";
    fs::create_directories(ui);
    ASSERT_TRUE(writeFile((ui / "index.html").string(), "<!doctype html><html><body>t</body></html>"));
    fs::create_directories(appDataDir());
    appDir = ui.string();
    StartGeometry g;
    g.width = 800;
    g.height = 560;
    ASSERT_TRUE(app_os::createMainWindow(g));
    app_os::showMainAtStart(false);
    mainWindowShown = true;
    ASSERT_EQ(app_os::startMainWebHost(), app_os::WebHostStart::Started);
    ASSERT_TRUE(testutil::waitForMainPage("typeof window.require === 'function'", 30000));
    g_xid = gdk_x11_window_get_xid(gtk_widget_get_window(mainGtkWindow()));
    ASSERT_TRUE(pumpUntil([] { return normalShown(xstate()); }));
  }
  static void TearDownTestSuite() {
    if (mainGtkWindow()) gtk_widget_destroy(mainGtkWindow());
    delete g_probe;
    g_probe = nullptr;
    g_display.stop();
    std::error_code ec;
    fs::remove_all(g_folders->root, ec);
    delete g_folders;
  }
};

TEST_F(WindowChannelsTest, CaptionChannelsMoveTheRealWindow) {
  ASSERT_EQ(runJs(R"JS(
    window.__sizes = [];
    const ipc = window.require('electron').ipcRenderer;
    ipc.on('window-maximized', () => window.__sizes.push('max'));
    ipc.on('window-unmaximized', () => window.__sizes.push('restored'));
    return true;)JS"),
            true);

  // Maximise, then back to the restored size.
  EXPECT_EQ(invokeFromPage("toggle-maximize"), true);
  EXPECT_TRUE(pumpUntil([] { XState s = xstate(); return s.maxVert && s.maxHorz; })) << "not maximised";
  EXPECT_EQ(invokeFromPage("toggle-maximize"), true);
  EXPECT_TRUE(pumpUntil([] { XState s = xstate(); return !s.maxVert && !s.maxHorz && normalShown(s); }))
      << "still maximised";
  // The page hears of both changes (a restored window's resize reports itself
  // again, as WM_SIZE does).
  EXPECT_TRUE(pumpUntil([] {
    return runJs("const s = window.__sizes; return s[0] === 'max' && s.length > 1 && "
                 "s.slice(1).every(v => v === 'restored');") == true;
  })) << runJs("return window.__sizes;").dump();

  // Minimise; the toggle brings it back.
  EXPECT_EQ(invokeFromPage("minimize-window"), true);
  EXPECT_TRUE(pumpUntil([] { XState s = xstate(); return s.wmState == 3 && !s.viewable; })) << "not iconic";
  // The toggle decides by what GTK has heard of the window, which can lag
  // the X server's state by a turn of the loop.
  EXPECT_TRUE(pumpUntil([] {
    return (gdk_window_get_state(gtk_widget_get_window(mainGtkWindow())) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  })) << "GTK never heard of the minimise";
  EXPECT_EQ(dispatchInvoke("toggle-window", json::array()), true);
  EXPECT_TRUE(pumpUntil([] { return normalShown(xstate()); })) << "not shown again";

  // The toggle of a window in front hides it (withdrawn); the next shows it.
  ASSERT_TRUE(pumpUntil([] { return gtk_window_is_active(GTK_WINDOW(mainGtkWindow())) == TRUE; }))
      << "the window manager gave no focus";
  EXPECT_EQ(invokeFromPage("toggle-window"), true);
  EXPECT_TRUE(pumpUntil([] { XState s = xstate(); return s.exists && !s.viewable && s.wmState != 1; }))
      << "not hidden";
  EXPECT_EQ(dispatchInvoke("toggle-window", json::array()), true);
  EXPECT_TRUE(pumpUntil([] { return normalShown(xstate()); })) << "not shown after hiding";
}

TEST_F(WindowChannelsTest, SettingsRoundTripThroughThePage) {
  const json r = runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    const before = await ipc.invoke('get-app-settings');
    const set = await ipc.invoke('set-app-settings', {osdScale: 1.25, minimizeToTray: true, streamFps: 60});
    const after = await ipc.invoke('get-app-settings');
    const refused = await ipc.invoke('set-app-settings', 'kein Objekt');
    return {before, set, after, refused, again: await ipc.invoke('get-app-settings')};
  )JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_TRUE(r["before"].is_object()) << r.dump();
  EXPECT_FALSE(r["before"].contains("osdScale"));
  EXPECT_TRUE(r["set"].is_null());
  EXPECT_EQ(r["after"]["osdScale"], 1.25) << r.dump();
  EXPECT_EQ(r["after"]["minimizeToTray"], true);
  EXPECT_EQ(r["after"]["streamFps"], 60);
  EXPECT_TRUE(r["refused"].is_null());
  EXPECT_EQ(r["again"], r["after"]);
  // Stored on disk, as the next start reads it.
  const json stored = json::parse(readTextFile(settingsPath()), nullptr, false);
  EXPECT_EQ(stored["osdScale"], 1.25) << readTextFile(settingsPath());
}

TEST_F(WindowChannelsTest, CloseHidesToTheTrayOrEndsTheLoop) {
  // minimizeToTray on (the previous test stored it): close hides the window.
  updateSettings([](AppSettings& s) { s["minimizeToTray"] = true; });
  EXPECT_EQ(invokeFromPage("close-window"), true);
  EXPECT_TRUE(pumpUntil([] { XState s = xstate(); return s.exists && !s.viewable; })) << "not hidden";
  ASSERT_NE(mainGtkWindow(), nullptr);
  EXPECT_EQ(dispatchInvoke("toggle-window", json::array()), true);
  ASSERT_TRUE(pumpUntil([] { return normalShown(xstate()); }));

  // Off: close destroys the window and ends the UI loop with 0. (Through the
  // bridge's native entry: the page's reply would go to a destroyed window.)
  updateSettings([](AppSettings& s) { s["minimizeToTray"] = false; });
  EXPECT_EQ(dispatchInvoke("close-window", json::array()), true);
  EXPECT_NE(mainGtkWindow(), nullptr) << "closed before the posted close ran";
  int code = -1;
  std::atomic<bool> ended{false};
  std::thread guard([&] {
    testutil::waitUntil([&] { return ended.load(); }, 10000);
    if (!ended) quitUiLoop(99);
  });
  code = runUiLoop();
  ended = true;
  guard.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mainGtkWindow(), nullptr);
  EXPECT_FALSE(windowHandleAlive(mainWindow.load()));
  gdk_display_flush(gdk_display_get_default());
  EXPECT_TRUE(testutil::waitUntil([] { return !xstate().exists; }, 5000)) << "X window still exists";
}

}  // namespace

}  // namespace vxshell
