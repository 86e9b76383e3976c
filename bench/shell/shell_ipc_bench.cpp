// Prints: the round trip of an inline invoke channel over 10,000 sequential
// invokes (p50, p99), and the throughput of events pushed from 4 threads until
// the page has received every one.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <algorithm>

#include "app/app.h"
#include "host/dispatch.h"
#include "host/events.h"
#include "base/fileutil.h"
#include "host/guistate.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "app/testutil_webkit.h"
#include "host/webview/webhost_linux.h"

namespace vxshell {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The round trip's channel: the arrival times at the handler.
std::vector<Clock::time_point> g_arrivals;
bool anyArgs(const json&) { return true; }
json benchRoundTrip(const std::string&, const json& args) {
  g_arrivals.push_back(Clock::now());
  return args.empty() ? json() : args[0];
}

// Long enough for the longest measured loop.
constexpr int kScriptMs = 600000;

// The floor: a bare WebKitGTK view in the same process whose script message
// handler answers each message with evaluate_javascript, nothing else.
std::vector<Clock::time_point> g_bareArrivals;
void onBareMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  g_bareArrivals.push_back(Clock::now());
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  const std::string script = std::string("window.__answer(") + (text ? text : "null") + ");";
  g_free(text);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* createBareView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(onBareMessage), view);
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><title>floor</title>", nullptr);
  return view;
}

// p50 and p99 of the intervals between arrivals, the first `warm` left out.
struct Spread {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  std::size_t n = 0;
};
Spread spreadOf(const std::vector<Clock::time_point>& arrivals, std::size_t warm) {
  std::vector<double> rt;
  for (std::size_t i = warm + 1; i < arrivals.size(); ++i)
    rt.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  Spread out;
  if (rt.empty()) return out;
  std::sort(rt.begin(), rt.end());
  double sum = 0;
  for (double v : rt) sum += v;
  out = {rt[rt.size() / 2], rt[rt.size() * 99 / 100], rt.back(), sum / rt.size(), rt.size()};
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

}  // namespace vxshell

using namespace vxshell;

int main() {
  const fs::path root = fs::temp_directory_path() / ("vx-ipc-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  pid_t xvfb = 0;
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
    const std::string display = ":" + std::to_string(700 + getpid() % 200);
    xvfb = fork();
    if (xvfb == 0) {
      execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1000x24", nullptr);
      _exit(127);
    }
    const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
    for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("DISPLAY", display.c_str(), 1);
  }
  const auto cleanUp = [&] {
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  };
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    cleanUp();
    return 1;
  }
  setGuiAvailable(true);
  initUiThread();
  fs::create_directories(root / "ui");
  std::ofstream(root / "ui" / "index.html") << "<!doctype html><title>bench</title>";
  appDir = (root / "ui").string();
  app_os::createMainWindow(StartGeometry{});
  app_os::showMainAtStart(false);
  app_os::startMainWebHost();
  if (!testutil::waitForMainPage("typeof window.require === 'function'", 10000)) {
    std::fprintf(stderr, "the page did not load\n");
    cleanUp();
    return 1;
  }

  // 1. Round trip of an inline channel: the page invokes in a tight sequential
  // loop, so the interval between two arrivals at the handler is one full round
  // trip (request, native dispatch, reply, resolution, next request). The bare
  // view's loop does the same through a plain message handler; the two take
  // turns, several rounds each, and the medians of the rounds are compared.
  WebKitWebView* bare = createBareView();
  // By its title: the empty document before the load is complete too, and a
  // loop started in it dies with it.
  if (!testutil::pumpUiUntil([bare] {
        return testutil::runPageScript(bare, "return document.title === 'floor' && document.readyState === 'complete';",
                                       3000) == true;
      }, 10000)) {
    std::fprintf(stderr, "the bare view did not load\n");
    cleanUp();
    return 1;
  }
  installChannels({{1, "bench-rt", anyArgs, benchRoundTrip}});
  constexpr int kRounds = 7, kWarm = 200, kCalls = 5000;
  std::vector<double> shellP50, shellP99, bareP50, bareP99;
  for (int round = 0; round < kRounds; ++round) {
    g_bareArrivals.clear();
    g_bareArrivals.reserve(kWarm + kCalls + 8);
    testutil::runPageScript(bare, R"JS(
      const port = window.webkit.messageHandlers.bare;
      for (let i = 0; i < )JS" + std::to_string(kWarm + kCalls + 1) + R"JS(; ++i)
        await new Promise(resolve => { window.__answer = resolve; port.postMessage(i); });
      return 1;
    )JS", kScriptMs);
    const Spread b = spreadOf(g_bareArrivals, kWarm);
    g_arrivals.clear();
    g_arrivals.reserve(kWarm + kCalls + 8);
    testutil::runJs(R"JS(
      const ipc = window.require('electron').ipcRenderer;
      for (let i = 0; i < )JS" + std::to_string(kWarm + kCalls + 1) + R"JS(; ++i) await ipc.invoke('bench-rt', i);
      return 1;
    )JS", kScriptMs);
    const Spread sh = spreadOf(g_arrivals, kWarm);
    std::printf("round %d: bare webkit p50 %.0f us p99 %.0f us | shell invoke p50 %.0f us p99 %.0f us (%zu calls each)\n",
                round + 1, b.p50, b.p99, sh.p50, sh.p99, sh.n);
    bareP50.push_back(b.p50);
    bareP99.push_back(b.p99);
    shellP50.push_back(sh.p50);
    shellP99.push_back(sh.p99);
  }
  const double b50 = median(bareP50), b99 = median(bareP99), s50 = median(shellP50), s99 = median(shellP99);
  std::printf("ipc round trip, medians of %d rounds: bare webkit (floor) p50 %.0f us p99 %.0f us; "
              "shell invoke p50 %.0f us p99 %.0f us; ratio p50 %.2fx p99 %.2fx\n",
              kRounds, b50, b99, s50, s99, s50 / b50, s99 / b99);

  // 2. Event push from 4 threads until the page has every event.
  testutil::runJs("window.__count = 0; window.require('electron').ipcRenderer.on('bench', () => { ++window.__count; }); return 1;");
  constexpr int kThreads = 4, kEach = 25000;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<long long> postNs{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&postNs, t] {
      const auto a = Clock::now();
      for (int i = 0; i < kEach; ++i) sendToUi("bench", json{{"t", t}, {"i", i}});
      postNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count();
    });
  }
  for (auto& th : threads) th.join();
  const double postSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  long long got = 0;
  while ((got = testutil::runJs("return window.__count;").get<long long>()) < kThreads * kEach) testutil::pumpUiLoop(5);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("event push (4 threads x %d events): posted in %.3f s (%.0f events/s), all delivered to the page in %.3f s (%.0f events/s)\n",
              kEach, postSeconds, kThreads * kEach / postSeconds, seconds, kThreads * kEach / seconds);

  cleanUp();
  return 0;
}
