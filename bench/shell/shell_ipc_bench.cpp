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
#include "host/shell.h"
#include "app/webhost_linux.h"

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

json runJs(const std::string& body) {
  struct State {
    bool done = false;
    json result;
  } state;
  webkit_web_view_call_async_javascript_function(
      mainWebKitView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          s->result = text ? json::parse(text, nullptr, false) : json();
          g_free(text);
          g_object_unref(v);
        }
        s->done = true;
        quitUiLoop(0);
      },
      &state);
  while (!state.done) runUiLoop();
  return state.result;
}

void pump(int ms) {
  std::thread t([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    quitUiLoop(0);
  });
  runUiLoop();
  t.join();
}

}  // namespace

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
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  setGuiAvailable(true);
  initUiThread();
  fs::create_directories(root / "ui");
  std::ofstream(root / "ui" / "index.html") << "<!doctype html><title>bench</title>";
  appDir = (root / "ui").string();
  shellplatform::createMainWindow(StartGeometry{});
  shellplatform::showMainAtStart(false);
  shellplatform::startMainWebHost();
  for (int i = 0; i < 500; ++i) {
    if (runJs("return typeof window.require === 'function' && document.readyState === 'complete';") == true) break;
    pump(20);
  }

  // 1. Round trip of an inline channel: the page invokes in a tight sequential
  // loop, so the interval between two arrivals at the handler is one full round
  // trip (request, native dispatch, reply, resolution, next request).
  std::vector<Clock::time_point>& arrivals = g_arrivals;
  arrivals.reserve(10300);
  installChannels({{1, "bench-rt", anyArgs, benchRoundTrip}});
  runJs(R"JS(
    const ipc = window.require('electron').ipcRenderer;
    for (let i = 0; i < 10201; ++i) await ipc.invoke('bench-rt', i);
    return 1;
  )JS");
  std::vector<double> rt;
  for (size_t i = 201; i < arrivals.size(); ++i)
    rt.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(rt.begin(), rt.end());
  double sum = 0;
  for (double v : rt) sum += v;
  std::printf("ipc round trip (inline channel, %zu invokes): p50 %.0f us  p99 %.0f us  max %.0f us  mean %.0f us\n",
              rt.size(), rt[rt.size() / 2], rt[rt.size() * 99 / 100], rt.back(), sum / rt.size());

  // 2. Event push from 4 threads until the page has every event.
  runJs("window.__count = 0; window.require('electron').ipcRenderer.on('bench', () => { ++window.__count; }); return 1;");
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
  while ((got = runJs("return window.__count;").get<long long>()) < kThreads * kEach) pump(5);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("event push (4 threads x %d events): posted in %.3f s (%.0f events/s), all delivered to the page in %.3f s (%.0f events/s)\n",
              kEach, postSeconds, kThreads * kEach / postSeconds, seconds, kThreads * kEach / seconds);

  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
