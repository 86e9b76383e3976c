// The door popup: its geometry at several DPIs; on Linux the real popup with
// the bundled doorman.html in WebKitGTK under Xvfb and openbox, next to an
// xterm that holds the keyboard focus, read back from the X server over a
// connection of the test's own; on Windows the popup without a web view (no
// WebView2 here), which must stay hidden.
#include "streaming/admission/doorpopup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/streamlog.h"
#include "host/appstate.h"
#include "host/channels.h"
#include "host/testutil_uiloop.h"
#include "streaming/admission/doorman.h"
#include "streaming/streaming.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include "base/testing/testutil_x11.h"
#include "host/guistate.h"
#endif

namespace vxshell {

using nlohmann::json;

namespace {

TEST(DoorGeometry, SizesAndPlacesAtTheDpi) {
  struct Case {
    ScreenRect work;
    int dpi;
    std::size_t pending;
    ScreenRect created, shown;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 96, 1, {1544, 16, 360, 220}, {780, 16, 360, 183}},
      {{0, 0, 1920, 1040}, 96, 2, {1544, 16, 360, 220}, {780, 16, 360, 205}},
      {{0, 0, 1920, 1040}, 96, 7, {1544, 16, 360, 220}, {780, 16, 360, 205}},
      // 183 and 205 at 1.5 are 274.5 and 307.5: rounded, not truncated.
      {{0, 0, 2560, 1400}, 144, 1, {2004, 16, 540, 330}, {1010, 16, 540, 275}},
      {{0, 0, 2560, 1400}, 144, 2, {2004, 16, 540, 330}, {1010, 16, 540, 308}},
      // A monitor right of the primary one, below a top panel; odd widths
      // truncate the centring.
      {{1920, 32, 2560, 1408}, 120, 1, {4014, 48, 450, 275}, {2975, 48, 450, 229}},
      {{0, 0, 1365, 768}, 96, 1, {989, 16, 360, 220}, {502, 16, 360, 183}},
      // A DPI of 0 counts as 96.
      {{0, 0, 1920, 1040}, 0, 1, {1544, 16, 360, 220}, {780, 16, 360, 183}},
  };
  for (const Case& c : cases) {
    const ScreenRect a = doorCreationRect(c.work, c.dpi);
    const ScreenRect b = doorPlacement(c.work, c.dpi, c.pending);
    const std::string label = "dpi " + std::to_string(c.dpi) + " pending " + std::to_string(c.pending);
    EXPECT_EQ(std::vector<int>({a.x, a.y, a.width, a.height}),
              std::vector<int>({c.created.x, c.created.y, c.created.width, c.created.height}))
        << label;
    EXPECT_EQ(std::vector<int>({b.x, b.y, b.width, b.height}),
              std::vector<int>({c.shown.x, c.shown.y, c.shown.width, c.shown.height}))
        << label;
  }
}

// The main window as the popup meets it: on WM_SHELL_DOORMAN it makes the
// popup and pushes the list (`push`).
class MainStandIn {
 public:
  std::function<void()> push;
  int doormanPosts = 0;
  MainStandIn() {
    initUiThread();
    handle_ = createWindowHandle([this](WindowHandle, UiMessage& m) {
      if (m.id != WM_SHELL_DOORMAN) return;
      ++doormanPosts;
      createDoorWindow();
      if (push) push();
    });
    mainWindow = handle_;
  }
  ~MainStandIn() {
    mainWindow = 0;
    destroyWindowHandle(handle_);
  }
  WindowHandle handle() const { return handle_; }

 private:
  WindowHandle handle_ = 0;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string streamLog() { return readTextFile(streamLogPath()); }

#ifdef _WIN32

// Without WebView2 the popup is made (class, styles) but never gets a page: it
// stays hidden whatever is pending, and texts for it are dropped.
TEST(DoorPopupWithoutWebView, StaysHiddenAndDropsItsTexts) {
  MainStandIn main;
  main.push = [] {
    postDoorMessage(R"({"channel":"doorman-list","payloads":[[{"at":1,"name":"Anna","vid":"v1"}],true]})");
    placeDoorWindow(1);
  };
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  testutil::pumpUiLoop(300);
  ASSERT_NE(doorWindow(), nullptr);
  const WindowHandle first = doorPopupWindow.load();
  EXPECT_NE(first, 0u);
  HWND hwnd = reinterpret_cast<HWND>(static_cast<intptr_t>(doorWindow()->nativeId()));
  ASSERT_TRUE(IsWindow(hwnd));
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  EXPECT_EQ(std::wstring(cls), L"VarnixDoor");
  const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_EQ(ex & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE),
            WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & (WS_POPUP | WS_CAPTION), WS_POPUP);
  EXPECT_FALSE(doorWindow()->hasView());
  EXPECT_FALSE(doorWindow()->visible());
  EXPECT_FALSE(IsWindowVisible(hwnd));

  // More requests: the same popup, still hidden, no page ever reported.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  testutil::pumpUiLoop(300);
  EXPECT_EQ(main.doormanPosts, 4);
  EXPECT_EQ(doorPopupWindow.load(), first);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_EQ(countOf(streamLog(), "doorman: nav"), 0);
  placeDoorWindow(0);
  EXPECT_FALSE(IsWindowVisible(hwnd));
}

#else

// ------------------------------------------------------------ Linux, X11

struct XGeometry {
  bool exists = false, viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The test's own view of the X server.
class XProbe {
 public:
  Display* dpy = nullptr;
  bool open() { return (dpy = XOpenDisplay(nullptr)) != nullptr; }
  ~XProbe() {
    if (dpy) XCloseDisplay(dpy);
  }
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
  std::vector<unsigned long> property(Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, atom(name), 0, 256, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        data && format == 32)
      out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    if (data) XFree(data);
    return out;
  }
  bool wmRunning() { return property(DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).size() == 1; }
  Window activeWindow() {
    const auto v = property(DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : v[0];
  }
  Window inputFocus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    return w;
  }
  XGeometry geometry(Window w) {
    XGeometry g;
    XSync(dpy, False);
    auto* old = XSetErrorHandler(ignoreXErrors);
    XWindowAttributes a;
    g.exists = XGetWindowAttributes(dpy, w, &a) != 0;
    if (g.exists) {
      g.viewable = a.map_state == IsViewable;
      g.width = a.width;
      g.height = a.height;
      Window child;
      XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &g.x, &g.y, &child);
    }
    XSync(dpy, False);
    XSetErrorHandler(old);
    return g;
  }
  // The client window whose title is `title` (from the window manager's list).
  Window clientNamed(const std::string& title) {
    for (unsigned long w : property(DefaultRootWindow(dpy), "_NET_CLIENT_LIST", XA_WINDOW)) {
      char* name = nullptr;
      if (XFetchName(dpy, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
      }
    }
    return 0;
  }
};

testutil::VirtualDisplay* g_display = nullptr;
XProbe* g_x = nullptr;
pid_t g_xterm = -1;
Window g_xtermWindow = 0;
std::string g_uiDir;

// The pending requests as the test's stand-in doorman keeps them, and the
// decisions that reached "doorman-decide".
json g_pending = json::array();
std::vector<json> g_decisions;

void testPush() {
  postDoorMessage(json{{"channel", "doorman-list"}, {"payloads", {g_pending, true}}}.dump());
  placeDoorWindow(g_pending.size());
}

bool anyArgs(const json&) { return true; }
json recordDecision(const std::string&, const json& args) {
  g_decisions.push_back(args);
  json rest = json::array();
  for (const json& r : g_pending)
    if (r["vid"] != args[0]) rest.push_back(r);
  g_pending = rest;
  testPush();
  return true;
}

bool pump(const std::function<bool()>& pred, int ms = 20000) { return testutil::pumpUiUntil(pred, ms); }

// Runs a script in the popup's page; its result as JSON (null when none came).
json pageValue(const std::string& script) {
  struct Answer {
    bool done = false;
    json value;
  };
  // Shared with the callback, which may come after the wait gave up.
  auto answer = std::make_shared<Answer>();
  doorWindow()->runScript(script, [answer](const std::optional<std::string>& text) {
    if (text) answer->value = json::parse(*text, nullptr, false);
    answer->done = true;
  });
  pump([answer] { return answer->done; }, 10000);
  return answer->value;
}

Window doorXid() { return static_cast<Window>(doorWindow()->nativeId()); }
XGeometry doorGeometry() { return g_x->geometry(doorXid()); }

// A real click of the pointer on a button of the page (zoom 1).
bool clickButton(const std::string& vid, const std::string& action) {
  const json box = pageValue("(function(){var b=document.querySelector('button[data-vid=\"" + vid +
                             "\"][data-action=\"" + action +
                             "\"]');if(!b)return null;var r=b.getBoundingClientRect();"
                             "return [r.left+r.width/2,r.top+r.height/2];})()");
  if (!box.is_array()) return false;
  const XGeometry g = doorGeometry();
  const int x = g.x + static_cast<int>(box[0].get<double>()), y = g.y + static_cast<int>(box[1].get<double>());
  return testutil::runProcess({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

// The xterm keeps the keyboard focus, as the game in front would.
void expectFocusStaysWithXterm() {
  EXPECT_EQ(g_x->activeWindow(), g_xtermWindow);
  const Window focus = g_x->inputFocus();
  EXPECT_NE(focus, doorXid());
  EXPECT_EQ(focus, g_xtermWindow);
}

class DoorPopupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_display = new testutil::VirtualDisplay;
    ASSERT_TRUE(g_display->start("1600x1000x24", true)) << "Xvfb did not start";
    g_x = new XProbe;
    ASSERT_TRUE(g_x->open());
    ASSERT_TRUE(testutil::waitUntil([] { return g_x->wmRunning(); }, 10000)) << "openbox did not start";
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    setGuiAvailable(true);
    initUiThread();
    const char* source = std::getenv("VARNIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    g_uiDir = joinPath(source, "ui");
    appDir = g_uiDir;
    ASSERT_TRUE(installChannels({{1, "doorman-decide", anyArgs, recordDecision}}));

    g_xterm = testutil::spawnProcess({"xterm", "-title", "VxFocusHolder", "-e", "sleep", "600"});
    ASSERT_TRUE(testutil::waitUntil([] { return (g_xtermWindow = g_x->clientNamed("VxFocusHolder")) != 0; }))
        << "no xterm";
    ASSERT_TRUE(testutil::waitUntil([] { return g_x->activeWindow() == g_xtermWindow; }))
        << "openbox gave the xterm no focus";
  }
  static void TearDownTestSuite() {
    testutil::stopProcess(g_xterm);
    delete g_x;
    g_x = nullptr;
    delete g_display;
    g_display = nullptr;
  }
};

TEST_F(DoorPopupTest, ShownAtTheTopCentreOnceThePageLoadedWithoutTakingTheFocus) {
  MainStandIn main;
  main.push = testPush;
  g_pending = json::array({{{"at", 1000}, {"name", "Anna"}, {"vid", "v1"}}});
  // The first pending request: the popup is made, hidden.
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  runQueuedUiWork();
  ASSERT_NE(doorWindow(), nullptr);
  EXPECT_NE(doorPopupWindow.load(), 0u);
  EXPECT_TRUE(doorWindow()->hasView());
  EXPECT_FALSE(doorWindow()->visible());
  EXPECT_FALSE(doorGeometry().viewable);

  // The completed navigation logs its line and posts WM_SHELL_DOORMAN again,
  // which shows the popup sized for one request, centred, 16 pixels down.
  ASSERT_TRUE(pump([] { return countOf(streamLog(), "doorman: karte=") == 1; })) << streamLog();
  ASSERT_TRUE(pump([] { return doorGeometry().viewable; })) << "never shown";
  EXPECT_EQ(main.doormanPosts, 2);
  const std::string log = streamLog();
  EXPECT_NE(log.find("doorman: nav ok=1 err=0 bounds=360x220 sichtbar=1 dir=" + g_uiDir + "\n"), std::string::npos)
      << log;
  // The card's height and the page's length, as the page measured them.
  const auto card = log.find("doorman: karte=\"");
  ASSERT_NE(card, std::string::npos) << log;
  EXPECT_NE(log.find("px/", card), std::string::npos) << log;
  ASSERT_TRUE(pump([] {
    const XGeometry g = doorGeometry();
    return g.width == 360 && g.height == 183 && g.x == 620 && g.y == 16;
  })) << doorGeometry().x << "," << doorGeometry().y << " " << doorGeometry().width << "x" << doorGeometry().height;

  // The page lists the request.
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  EXPECT_EQ(pageValue("document.querySelector('#list .name').textContent"), "Anna");
  EXPECT_EQ(pageValue("document.querySelectorAll('#list li button').length"), 4);

  // What the window manager is told: above the others, no taskbar or pager
  // entry, a notification, and no input focus wanted.
  const Window xid = doorXid();
  const auto types = g_x->property(xid, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types[0], g_x->atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
  const auto state = g_x->property(xid, "_NET_WM_STATE", XA_ATOM);
  for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(std::find(state.begin(), state.end(), g_x->atom(s)), state.end()) << s;
  XWMHints* hints = XGetWMHints(g_x->dpy, xid);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) && hints->input == False);
  XFree(hints);
  expectFocusStaysWithXterm();

  // A second request grows it; the focus stays where it was.
  g_pending.push_back({{"at", 4000}, {"name", "Bert"}, {"vid", "v2"}});
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  ASSERT_TRUE(pump([] {
    const XGeometry g = doorGeometry();
    return g.viewable && g.width == 360 && g.height == 205 && g.x == 620 && g.y == 16;
  })) << doorGeometry().width << "x" << doorGeometry().height;
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 2; }));
  EXPECT_EQ(pageValue("document.getElementById('title').textContent"), "2 Zuschauer warten");
  // Bert came 3 s after Anna: she has waited 3 s longer.
  EXPECT_EQ(pageValue("(function(){var w=document.querySelectorAll('#list .wait');"
                      "return parseInt(w[0].textContent.replace(/\\D+/g,''))-parseInt(w[1].textContent.replace(/\\D+/g,''));})()"),
            3);
  expectFocusStaysWithXterm();

  // Both decided: hidden, and still one popup.
  const WindowHandle popup = doorPopupWindow.load();
  g_pending = json::array();
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  ASSERT_TRUE(pump([] { return !doorGeometry().viewable; })) << "not hidden";
  EXPECT_FALSE(doorWindow()->visible());
  EXPECT_EQ(doorPopupWindow.load(), popup);
  EXPECT_EQ(countOf(streamLog(), "doorman: nav ok="), 1);
  expectFocusStaysWithXterm();
}

TEST_F(DoorPopupTest, AReloadLogsAnotherNavigationAndPushesTheListAgain) {
  ASSERT_NE(doorWindow(), nullptr) << "runs after the popup was made";
  MainStandIn main;
  main.push = testPush;
  g_pending = json::array({{{"at", 1}, {"name", "Clara"}, {"vid", "v3"}}});
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  const int navs = countOf(streamLog(), "doorman: nav ok=1");
  const int posts = main.doormanPosts;
  doorWindow()->reload();
  // The new document starts empty; the re-posted WM_SHELL_DOORMAN fills it.
  ASSERT_TRUE(pump([&] { return countOf(streamLog(), "doorman: nav ok=1") == navs + 1; })) << streamLog();
  ASSERT_TRUE(pump([&] { return main.doormanPosts == posts + 1; }));
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  EXPECT_EQ(pageValue("document.querySelector('#list .name').textContent"), "Clara");
  EXPECT_TRUE(doorGeometry().viewable);
  expectFocusStaysWithXterm();
}

TEST_F(DoorPopupTest, AButtonInThePageReachesTheDecision) {
  ASSERT_NE(doorWindow(), nullptr) << "runs after the popup was made";
  MainStandIn main;
  main.push = testPush;
  g_decisions.clear();
  g_pending = json::array({{{"at", 5}, {"name", "Dora"}, {"vid", "v4"}}, {{"at", 6}, {"name", "Emil"}, {"vid", "v5"}}});
  ASSERT_TRUE(postWindowMessage(main.handle(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}}));
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 2; }));
  // A click as the host makes it; the invoke's reply comes back to the page.
  ASSERT_EQ(pageValue("window.__answers = []; var ipc = window.require('electron').ipcRenderer;"
                      "var invoke = ipc.invoke; ipc.invoke = function () {"
                      "  return invoke.apply(ipc, arguments).then(function (r) { window.__answers.push(r); return r; });"
                      "};"
                      "document.querySelector('button[data-vid=\"v4\"][data-action=\"deny\"]').click(); true"),
            true);
  ASSERT_TRUE(pump([] { return g_decisions.size() == 1; }));
  EXPECT_EQ(g_decisions[0], json::array({"v4", "deny"}));
  ASSERT_TRUE(pump([] { return pageValue("window.__answers.length") == 1; }));
  EXPECT_EQ(pageValue("window.__answers[0]"), true);
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  EXPECT_TRUE(pump([] { return doorGeometry().height == 183; }));

  // A viewer that asks again pushes the same list anew: the entries stay the
  // same elements, so a click the host is making is not lost.
  ASSERT_EQ(pageValue("window.__button = document.querySelector('button[data-vid=\"v5\"][data-action=\"ban\"]');"
                      "true"),
            true);
  testPush();
  ASSERT_TRUE(pump([] { return pageValue("document.getElementById('title').textContent") == "Zuschauer wartet"; }));
  testutil::pumpUiLoop(200);
  EXPECT_EQ(pageValue("document.querySelector('button[data-vid=\"v5\"][data-action=\"ban\"]') === window.__button"),
            true);
  // A real click of the pointer on its ban button: it reaches the page, and
  // the focus stays with the xterm.
  ASSERT_TRUE(clickButton("v5", "ban"));
  ASSERT_TRUE(pump([] { return g_decisions.size() == 2; })) << "the click did not reach the page";
  EXPECT_EQ(g_decisions[1], json::array({"v5", "ban"}));
  EXPECT_TRUE(pump([] { return !doorGeometry().viewable; })) << "not hidden";
  expectFocusStaysWithXterm();
}

TEST_F(DoorPopupTest, At144DpiItMeasures540PixelsWide) {
  ASSERT_NE(doorWindow(), nullptr) << "runs after the popup was made";
  ASSERT_EQ(testutil::runProcess({"sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge"}), 0);
  EXPECT_EQ(webWindowSystemDpi(), 144);
  EXPECT_EQ(doorWindow()->dpi(), 144);
  placeDoorWindow(1);
  EXPECT_TRUE(pump([] {
    const XGeometry g = doorGeometry();
    return g.viewable && g.width == 540 && g.height == 275 && g.x == 530;
  })) << doorGeometry().width << "x" << doorGeometry().height;
  placeDoorWindow(2);
  EXPECT_TRUE(pump([] { return doorGeometry().width == 540 && doorGeometry().height == 308; }))
      << doorGeometry().width << "x" << doorGeometry().height;
  // The page grows with it.
  EXPECT_EQ(pageValue("window.innerWidth"), 360);
  ASSERT_EQ(testutil::runProcess({"xrdb", "-load", "/dev/null"}), 0);
  EXPECT_EQ(webWindowSystemDpi(), 96);
  placeDoorWindow(0);
  EXPECT_TRUE(pump([] { return !doorGeometry().viewable; }));
}

// The real doorman: a viewer that asks waits in the popup, and the host's
// clicks there decide what the doorman answers it next.
TEST_F(DoorPopupTest, TheDoormansWaitingViewersAreDecidedInThePopup) {
  ASSERT_NE(doorWindow(), nullptr) << "runs after the popup was made";
  MainStandIn main;
  main.push = pushDoormanList;
  resetDoormanForTests();
  const auto records = streamingChannels();
  ASSERT_TRUE(installChannels(std::vector<ChannelRecord>(records.begin(), records.end())));

  EXPECT_EQ(admitViewer("vx-anna", "Anna"), "pending");
  ASSERT_TRUE(pump([] { return doorGeometry().viewable && doorGeometry().height == 183; })) << "not shown";
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  EXPECT_EQ(pageValue("document.querySelector('#list .name').textContent"), "Anna");
  EXPECT_EQ(admitViewer("vx-bert", "Bert"), "pending");
  ASSERT_TRUE(pump([] { return doorGeometry().height == 205; }));
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 2; }));
  EXPECT_EQ(admitViewer("vx-anna", "Anna"), "pending");

  // "Zulassen" for Anna with the pointer: she is in, Bert still waits.
  ASSERT_TRUE(clickButton("vx-anna", "allow"));
  ASSERT_TRUE(pump([] { return admitViewer("vx-anna", "Anna") == "granted"; })) << "the click changed nothing";
  EXPECT_EQ(admitViewer("vx-bert", "Bert"), "pending");
  ASSERT_TRUE(pump([] { return doorGeometry().height == 183; }));
  ASSERT_TRUE(pump([] { return pageValue("document.querySelectorAll('#list li').length") == 1; }));
  EXPECT_EQ(pageValue("document.querySelector('#list .name').textContent"), "Bert");

  // "Sperren" for Bert: banned from now on, also in the stored list; the
  // popup hides with nobody left.
  ASSERT_TRUE(clickButton("vx-bert", "ban"));
  ASSERT_TRUE(pump([] { return admitViewer("vx-bert", "Bert") == "banned"; }));
  EXPECT_TRUE(pump([] { return !doorGeometry().viewable; })) << "not hidden";
  const json banned = doormanLists()["banned"];
  ASSERT_EQ(banned.size(), 1u) << banned.dump();
  EXPECT_EQ(banned[0]["vid"], "vx-bert");
  EXPECT_EQ(banned[0]["name"], "Bert");
  EXPECT_EQ(admitViewer("vx-anna", "Anna"), "granted");
  expectFocusStaysWithXterm();
  resetDoormanForTests();
}

// A secondary window whose page is missing still completes its navigation,
// as failed.
TEST_F(DoorPopupTest, AMissingPageCompletesAsFailed) {
  WebWindowSpec spec;
  spec.className = "VarnixTest";
  spec.title = "Probe";
  spec.rect = {10, 10, 200, 120};
  spec.page = "fehlt.html";
  spec.replyMessage = WM_SHELL_WINMSG;
  std::vector<NavigationResult> results;  // outlives the window
  std::unique_ptr<WebWindow> w = createWebWindow(spec);
  ASSERT_NE(w, nullptr);
  w->onNavigationCompleted([&](const NavigationResult& r) { results.push_back(r); });
  ASSERT_TRUE(pump([&] { return !results.empty(); }));
  EXPECT_FALSE(results[0].ok);
  EXPECT_TRUE(w->hasView());
  EXPECT_FALSE(w->visible());
}

#endif

}  // namespace

}  // namespace vxshell
