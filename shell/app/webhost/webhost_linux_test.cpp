// The bridge in a real WebKitGTK page under X (Xvfb when no display is set):
// the shell's own main window and web host, driven by scripts run in the page.
#include "host/webview/webhost_linux.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/testutil_webkit.h"
#include "host/dispatch.h"
#include "host/events.h"
#include "base/fileutil.h"
#include "host/guistate.h"
#include "host/appstate.h"
#include "base/streamlog.h"
#include "base/testing/testutil_x11.h"
#include "base/version.h"
#include "host/testutil_uiloop.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Scratch folder of this test process; its name carries the pid, so parallel runs do not share
// files.
fs::path g_root;
testutil::VirtualDisplay g_display;

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using testutil::runJs;

// The test page has loaded and its bridge is in place.
bool pageReady() { return testutil::waitForMainPage("typeof window.require === 'function'"); }

// Native side of the test channels.
struct Recorder {
  // Guards both vectors, because worker channels record from their own threads while the test
  // reads.
  std::mutex m;
  std::vector<std::pair<std::string, json>> calls;
  // Runs parallel to calls: entry i tells whether call i was handled on the UI thread, so add must
  // append to both under one lock.
  std::vector<bool> onUi;
  void add(const std::string& c, const json& a) {
    std::lock_guard<std::mutex> l(m);
    calls.emplace_back(c, a);
    onUi.push_back(onUiThread());
  }
  size_t count(const std::string& c) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto& p : calls) n += p.first == c;
    return n;
  }
} g_rec;

bool anyArgs(const json&) { return true; }
// Echo returns its arguments. Other channels answer with their own name, so a reply seen in the
// page tells which channel produced it.
json recorded(const std::string& channel, const json& args) {
  g_rec.add(channel, args);
  return channel == "echo" ? args : json(channel);
}
// The test's worker channels: answer after a pause of their own.
json slowly(const std::string& channel, const json&) {
  // The pauses differ so that fetch-hero finishes first even though fetch-cover is invoked first.
  // That makes the order of the replies prove that the two ran side by side.
  std::this_thread::sleep_for(std::chrono::milliseconds(channel == "fetch-cover" ? 400 : 50));
  return json(channel);
}

// The whole suite shares one display, window, web view and recorder, set up once. Tests therefore
// compare recorder counts with a value taken at their start, and a test that navigates away has to
// bring the shell page back.
class WebHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_root = fs::temp_directory_path() / ("vx-webhost-" + std::to_string(getpid()));
    fs::create_directories(g_root / "run");
    // The XDG base directory convention wants the runtime folder to be accessible to its owner
    // only.
    fs::permissions(g_root / "run", fs::perms::owner_all);
    // The XDG variables have to be set before GTK starts and before appDataDir() is first asked,
    // so that both work inside g_root and not in the user's real folders.
    setenv("XDG_RUNTIME_DIR", (g_root / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    ASSERT_TRUE(g_display.start("1600x1000x24", false)) << "Xvfb did not start";
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    setGuiAvailable(true);
    initUiThread();
    const fs::path ui = g_root / "ui";
    writeText(ui / "index.html",
              "<!doctype html><html><body><div id=drag style='--app-region: drag'>t</div>"
              "<iframe id=f src='frame.html'></iframe></body></html>");
    writeText(ui / "frame.html", "<!doctype html><p>frame</p>");
    fs::create_directories(appDataDir());
    // SyncChannelsDataHostAndGamepadBlock compares this text character by character, so a change
    // here needs the same change there.
    writeText(fs::path(appDataDir()) / "games.json", "[{\"name\":\"G\",\"path\":\"/g\",\"source\":\"x\"}]");
    // The file really exists, so the 404 that a later test expects for it means that it was
    // refused, not that it was not found.
    writeText(fs::path(appDataDir()) / "app-settings.json", "{\"streamTurnPassword\":\"geheim\"}");
    appDir = ui.string();
    ASSERT_TRUE(installChannels({{1, "echo", anyArgs, recorded},
                                 {2, "get-app-settings", anyArgs, recorded},
                                 {3, "launch-game", anyArgs, recorded, ChannelRun::Worker},
                                 {4, "fetch-cover", anyArgs, slowly, ChannelRun::Worker},
                                 {5, "fetch-hero", anyArgs, slowly, ChannelRun::Worker}}));
    StartGeometry g;
    ASSERT_TRUE(app_os::createMainWindow(g));
    app_os::showMainAtStart(false);
    ASSERT_EQ(app_os::startMainWebHost(), app_os::WebHostStart::Started);
    ASSERT_TRUE(pageReady());
  }
  static void TearDownTestSuite() {
    g_display.stop();
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};

TEST_F(WebHostTest, InvokeSendAndTheirThreads) {
  // Counts from earlier tests stay in the shared recorder, so only the difference says something
  // about this one.
  const size_t inlineBefore = g_rec.count("get-app-settings"), launchBefore = g_rec.count("launch-game");
  const json r = runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    window.__raw = [];
    window.chrome.webview.addEventListener('message', e => window.__raw.push(e.data));
    const unknown = await ipc.invoke('no-such-channel', 1);
    const echo = await ipc.invoke('echo', 1, 'zwei', {drei: 3});
    const order = [];
    await Promise.all([ipc.invoke('fetch-cover').then(v => order.push(v)),
                       ipc.invoke('fetch-hero').then(v => order.push(v))]);
    const sendResult = ipc.send('get-app-settings');
    ipc.send('launch-game', 'C:\\g.exe', {});
    await sleep(300);
    return {unknown, echo, order, sendResult: sendResult === undefined, raw: window.__raw,
            other: window.require('fs'), keys: Object.keys(window.require('electron'))};
  )JS");
  // Invoking a channel that is not installed resolves to null; it neither rejects nor leaves the
  // page waiting.
  EXPECT_TRUE(r["unknown"].is_null()) << r.dump();
  EXPECT_EQ(r["echo"], json::parse(R"([1,"zwei",{"drei":3}])"));
  EXPECT_EQ(r["order"], json::parse(R"(["fetch-hero","fetch-cover"])"));
  EXPECT_EQ(r["sendResult"], true);
  EXPECT_EQ(r["other"], json::object());
  EXPECT_EQ(r["keys"], json::parse(R"(["ipcRenderer","shell"])"));
  // The inline send ran and posted nothing; the worker send posted a reply with id 0.
  EXPECT_EQ(g_rec.count("get-app-settings"), inlineBefore + 1);
  EXPECT_EQ(g_rec.count("launch-game"), launchBefore + 1);
  // The raw listener sees every message posted to the page, including replies that no promise
  // waits for. An id of 0 marks the reply to a send, which has no caller to match.
  int idZero = 0;
  for (const json& d : r["raw"]) {
    EXPECT_NE(d["result"], "get-app-settings");
    if (d["id"] == 0) {
      ++idZero;
      EXPECT_EQ(d["result"], "launch-game");
    }
  }
  EXPECT_EQ(idZero, 1);
  // Request ids do not start at 1.
  EXPECT_NE(r["raw"][0]["id"], 1);
  // Looks at all calls recorded so far, from other tests too. launch-game is the only worker
  // channel that uses the recorder, since the fetch channels go through slowly, so each other
  // entry must come from the UI thread.
  std::lock_guard<std::mutex> l(g_rec.m);
  for (size_t i = 0; i < g_rec.calls.size(); ++i)
    EXPECT_EQ(g_rec.onUi[i], g_rec.calls[i].first != "launch-game") << g_rec.calls[i].first;
}

TEST_F(WebHostTest, MalformedMessagesAndForeignSenders) {
  // Five messages follow: text, an array, an object with object args, one without the token, and
  // none from the frame, which is only inspected. The echo count shows which of them got through.
  const size_t before = g_rec.count("echo");
  const json r = runJs(R"JS(
    const wv = window.chrome.webview;
    wv.postMessage('just text');
    wv.postMessage([1, 2, 3]);
    wv.postMessage({id: 5, channel: 'echo', args: {a: 1}});
    // Without the prelude's token (as from a frame or a foreign script): dropped.
    window.webkit.messageHandlers.varnix.postMessage(JSON.stringify({id: 6, channel: 'echo', args: ['x']}));
    const frame = $('f').contentWindow;
    await sleep(300);
    return {frameBridge: typeof frame.require, frameWebview: !!(frame.chrome && frame.chrome.webview)};
  )JS");
  // The frame comes from the same host as the page, yet it must not be given the bridge: neither
  // require nor chrome.webview may exist in it.
  EXPECT_EQ(r["frameBridge"], "undefined") << r.dump();
  EXPECT_EQ(r["frameWebview"], false);
  std::lock_guard<std::mutex> l(g_rec.m);
  size_t echoes = 0;
  json lastArgs;
  for (auto& c : g_rec.calls)
    if (c.first == "echo") {
      ++echoes;
      lastArgs = c.second;
    }
  EXPECT_EQ(echoes, before + 1);           // only the object message with args {a:1}
  EXPECT_EQ(lastArgs, json::array());      // object args become []
}

TEST_F(WebHostTest, EventShapesAndThrowingListener) {
  // Three listeners share channel x, and the middle one throws; the third must still run for each
  // event. The listener on gone is removed again, so its event must leave no trace.
  const json setup = runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    window.__ev = [];
    ipc.on('x', (...a) => window.__ev.push(['first', a.length, ...a]));
    ipc.on('x', () => { throw new Error('listener fails'); });
    ipc.on('x', (...a) => window.__ev.push(['third', a.length]));
    ipc.on('gone', () => window.__ev.push(['gone']));
    ipc.removeAllListeners('gone');
    return true;
  )JS");
  ASSERT_EQ(setup, true);
  // Sends from a second thread to show that events may be raised away from the UI thread and still
  // arrive in the order they were sent.
  std::thread worker([] {
    sendToUiArgs("x", json::array({1, 2}));
    sendToUi("x", 5);
    // An event without an args field still calls the listener with two arguments, the event object
    // and undefined. The next event sends null, which must stay distinct from it.
    postTextToWindow(mainWindow.load(), WM_SHELL_WEBMSG, R"({"channel":"x"})");
    sendToUi("x", nullptr);
    sendToUi("gone", 1);
  });
  worker.join();
  // The pause lets the UI loop, which runs while the script is awaited, deliver the queued events.
  // Undefined is turned into the text 'undef' because JSON cannot carry it.
  const json r = runJs(R"JS(
    await sleep(300);
    return window.__ev.map(e => e.map(v => v === undefined ? 'undef' : v));
  )JS");
  // The number is the listener's argument count with the event object included: sendToUiArgs
  // spreads [1, 2] into two arguments and gives 3, while sendToUi passes one value and gives 2.
  EXPECT_EQ(r, json::parse(R"([["first",3,{},1,2],["third",3],["first",2,{},5],["third",2],
                               ["first",2,{},"undef"],["third",2],["first",2,{},null],["third",2]])"))
      << r.dump();
}

TEST_F(WebHostTest, TenThousandEventsInOrder) {
  ASSERT_EQ(runJs(R"JS(
    window.__n = [];
    window.require('electron').ipcRenderer.on('n', (e, v) => window.__n.push(v));
    return true;)JS"),
            true);
  std::thread worker([] {
    for (int i = 0; i < 10000; ++i) sendToUi("n", i);
  });
  worker.join();
  // Polls the length, as delivery takes an unknown time; a lost event would let this run into the
  // 60 s limit.
  ASSERT_TRUE(testutil::pumpUiUntil([] { return runJs("return window.__n.length;") == 10000; }, 60000));
  // With exactly 10000 entries, value equal to index at each place rules out loss, repetition and
  // reordering at once.
  const json r = runJs("return window.__n.every((v, i) => v === i);");
  EXPECT_EQ(r, true);
}

TEST_F(WebHostTest, SyncChannelsDataHostAndGamepadBlock) {
  // Each answer is gathered in one object, so a single script run covers the synchronous channels,
  // the data host and the gamepad block.
  const json r = runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    const out = {};
    out.version = ipc.sendSync('get-version-sync');
    out.games = ipc.sendSync('load-games-sync');
    out.prefsMissing = ipc.sendSync('load-prefs-sync');
    out.other = ipc.sendSync('something-else');
    out.settingsStatus = (await fetch(location.protocol + '//data.varnix/app-settings.json')).status;
    out.escape = (await fetch(location.protocol + '//data.varnix/media/..%2f..%2fapp-settings.json')).status;
    out.uiMissing = (await fetch('/nope.html')).status;
    let called = false;
    window.addEventListener('gamepadconnected', () => { called = true; });
    window.dispatchEvent(new Event('gamepadconnected'));
    out.gamepadCalled = called;
    out.pads = navigator.getGamepads().length;
    return out;
  )JS");
  EXPECT_EQ(r["version"], shellVersion()) << r.dump();
  // The placeholder must have been replaced by the time the page asks for the version.
  EXPECT_NE(r["version"], "%SHELL_VERSION%");
  EXPECT_EQ(r["games"], R"([{"name":"G","path":"/g","source":"x"}])");
  EXPECT_TRUE(r["prefsMissing"].is_null());
  EXPECT_TRUE(r["other"].is_null());
  EXPECT_EQ(r["settingsStatus"], 404);
  // The encoded slashes would lead out of the media folder once decoded, so this checks that the
  // path is judged after decoding or refused outright.
  EXPECT_EQ(r["escape"], 404);
  EXPECT_EQ(r["uiMissing"], 404);
  // Even an event dispatched by the page itself must not reach a gamepadconnected listener.
  EXPECT_EQ(r["gamepadCalled"], false);
  EXPECT_EQ(r["pads"], 0);
  // The same page got null for this channel a moment ago. Getting the text now, without a reload,
  // shows that the file is read at the time of the call.
  writeText(fs::path(appDataDir()) / "prefs.json", "{\"theme\":\"dunkel\"}");
  EXPECT_EQ(runJs("return window.require('electron').ipcRenderer.sendSync('load-prefs-sync');"),
            "{\"theme\":\"dunkel\"}");
}

TEST_F(WebHostTest, NavigationStaysInsideOurHosts) {
  // The timer lets the script return its result first; navigating directly could end the script
  // before runJs has its answer.
  runJs("setTimeout(() => { location.href = 'https://example.invalid/'; }, 0); return true;");
  testutil::pumpUiLoop(500);
  const std::string uri = webkit_web_view_get_uri(mainWebKitView());
  // rfind with position 0 is a prefix test: the view must still be on the shell's own host after
  // the blocked navigation.
  EXPECT_EQ(uri.rfind("vx://ui.varnix/", 0), 0u) << uri;
  EXPECT_NE(readTextFile(streamLogPath()).find("webview: Navigation blockiert: https://example.invalid/"),
            std::string::npos);
}

// Loads the address in the main view and waits until it has loaded.
bool navigateTo(const std::string& url) {
  webkit_web_view_load_uri(mainWebKitView(), url.c_str());
  return testutil::pumpUiUntil([&] {
    const char* uri = webkit_web_view_get_uri(mainWebKitView());
    // Both the address and the end of loading are needed: the old document is also no longer
    // loading, and the new address can show before its content is there. A refused or redirected
    // load never matches and ends as false.
    return uri && url == uri && !webkit_web_view_is_loading(mainWebKitView());
  }, 20000);
}

// Status and content type of the main view's document.
json documentResponse() {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(mainWebKitView());
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  // Null stands for no response yet, so a comparison with an expected [status, type] pair fails
  // instead of crashing.
  if (!response) return nullptr;
  const char* mime = webkit_uri_response_get_mime_type(response);
  return json::array({webkit_uri_response_get_status_code(response), mime ? json(mime) : json()});
}

TEST_F(WebHostTest, MediaFolderServesSandboxedImagesWithoutTheBridge) {
  const fs::path media = fs::path(appDataDir()) / "media";
  // A picture whose script would use the bridge, and a page left in the folder.
  const std::string attack =
      "try { window.require('electron').ipcRenderer.invoke('echo', 'media'); } catch (e) {}"
      "try { window.chrome.webview.postMessage({id: 9, channel: 'echo', args: ['media']}); } catch (e) {}";
  writeText(media / "pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>" + attack + "</script></svg>");
  writeText(media / "page.html", "<!doctype html><script>" + attack + "</script>");
  // Only the first bytes of a PNG, not a whole picture; the cases check status and content type,
  // not the image.
  writeText(media / "cover.png", "\x89PNG\r\n");
  // The sandbox policy: WebKit refuses every script in the document, ours too.
  const json noScript = {{"jsError", "Cannot execute JavaScript in this document"}};
  const json noBridge = {{"require", "undefined"}, {"webview", false}};
  // A braced pair such as {200, "image/png"} becomes a JSON array because its first element is no
  // string, which is the form documentResponse returns.
  const struct {
    const char* url;
    json response;  // status, content type
    json page;      // what a script run in the document sees
  } cases[] = {
      {"vx://media.varnix/pic.svg", {200, "image/svg+xml"}, noScript},
      {"vx://data.varnix/media/pic.svg", {200, "image/svg+xml"}, noScript},
      {"vx://media.varnix/cover.png", {200, "image/png"}, noScript},
      {"vx://media.varnix/page.html", {404, "text/plain"}, noScript},
      {"vx://data.varnix/media/page.html", {404, "text/plain"}, noScript},
      // Documents of our other hosts run scripts but never get the bridge.
      {"vx://data.varnix/games.json", {200, "application/json"}, noBridge},
  };
  const size_t echoes = g_rec.count("echo");
  for (const auto& c : cases) {
    ASSERT_TRUE(navigateTo(c.url)) << c.url;
    // Gives a script in the document time to send its messages before the echo count is compared.
    testutil::pumpUiLoop(300);
    EXPECT_EQ(documentResponse(), c.response) << c.url;
    const json page = runJs("return {require: typeof window.require, webview: !!(window.chrome && window.chrome.webview)};");
    EXPECT_EQ(page, c.page) << c.url;
    EXPECT_EQ(g_rec.count("echo"), echoes) << c.url;
  }
  // The suite shares one view, and later tests expect the shell page with its bridge.
  loadShellPage(mainWebKitView(), "index.html");
  ASSERT_TRUE(pageReady());
}

std::vector<pid_t> webProcesses() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel cuts process names in comm to 15 characters, which is why the last letter is
    // absent here.
    if (readTextFile("/proc/" + name + "/comm").rfind("WebKitWebProces", 0) != 0) continue;
    // A descendant of this test process.
    pid_t p = std::stoi(name);
    // Climbs from the process through at most six parents and keeps it if this test process turns
    // up, so that web processes of other programs are left alone.
    for (int depth = 0; depth < 6 && p > 1; ++depth) {
      const std::string stat = readTextFile("/proc/" + std::to_string(p) + "/stat");
      // The name in stat stands in brackets and may itself contain one, so the last closing
      // bracket is the reliable end of it.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) break;
      // After the bracket come a space, the one-letter state and another space, so the parent pid
      // starts four characters on: in ") S 1234" that is the 1.
      p = std::atoi(stat.c_str() + close + 4);
      if (p == getpid()) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

TEST_F(WebHostTest, KilledWebProcessIsLoggedAndReloaded) {
  // The marker lives only in the page's script state, so finding it undefined later proves that a
  // new page was loaded and the old one did not survive.
  ASSERT_EQ(runJs("window.__marker = 1; return true;"), true);
  const auto procs = webProcesses();
  ASSERT_FALSE(procs.empty());
  for (pid_t p : procs) kill(p, SIGKILL);
  // Waits for the log entry first; asking pageReady straight after the kill could race with the
  // failure being noticed.
  ASSERT_TRUE(testutil::pumpUiUntil([] {
    return readTextFile(streamLogPath()).find("webview: Prozess ausgefallen (kind=1) - lade neu") != std::string::npos;
  }, 20000));
  ASSERT_TRUE(pageReady());
  // The reloaded page must have the complete bridge again: asynchronous calls, synchronous calls
  // and the gamepad block.
  const json r = runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    return {marker: window.__marker === undefined, echo: await ipc.invoke('echo', 'wieder'),
            version: ipc.sendSync('get-version-sync'), pads: navigator.getGamepads().length};
  )JS");
  EXPECT_EQ(r["marker"], true) << r.dump();
  EXPECT_EQ(r["echo"], json::array({"wieder"}));
  EXPECT_EQ(r["version"], shellVersion());
  EXPECT_EQ(r["pads"], 0);
}

}  // namespace

}  // namespace vxshell
