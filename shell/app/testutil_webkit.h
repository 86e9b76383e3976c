// Test and benchmark helpers: the main page in a WebKitGTK view, and script
// run in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/channels_host.h"
#include "host/appstate.h"
#include "host/guistate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "host/webview/webhost_linux.h"

namespace vxshell {

namespace testutil {

// Runs the body of an async function in the view's page and returns its JSON
// result, iterating the default main context meanwhile (the UI queue's tasks
// and timers run too). {"jsError": text} when the script fails or the time is
// up.
inline nlohmann::json runPageScript(WebKitWebView* view, const std::string& body, int timeoutMs = 30000) {
  struct State {
    bool done = false;
    bool timedOut = false;
    nlohmann::json result;
  };
  auto state = std::make_shared<State>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
        State& s = **holder;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &error);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          s.result = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
          g_free(text);
          g_object_unref(v);
        } else {
          s.result = {{"jsError", error ? error->message : "?"}};
          if (error) g_error_free(error);
        }
        s.done = true;
      },
      new std::shared_ptr<State>(state));
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeoutMs),
      [](gpointer data) {
        (*static_cast<std::shared_ptr<State>*>(data))->timedOut = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(state), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  while (!state->done && !state->timedOut) g_main_context_iteration(nullptr, TRUE);
  if (!state->timedOut) g_source_remove(timer);
  return state->done ? state->result : nlohmann::json{{"jsError", "time-out"}};
}

// What runJs puts before every script: $(id); sleep(ms); until(test, ms),
// which waits until test() holds or ms milliseconds (10 s unless told) have
// passed and returns test()'s last answer.
inline constexpr const char* kPageScriptHelpers = R"JS(
    const $ = (id) => document.getElementById(id);
    const sleep = (ms) => new Promise(r => setTimeout(r, ms));
    const until = async (test, ms = 10000) => {
      for (const end = Date.now() + ms; !test() && Date.now() < end;) await sleep(50);
      return test();
    };
)JS";

// runPageScript in the main window's page, with kPageScriptHelpers at its
// start; {"jsError": "no view"} before the web host has started.
inline nlohmann::json runJs(const std::string& body, int timeoutMs = 30000) {
  WebKitWebView* view = mainWebKitView();
  if (!view) return {{"jsError", "no view"}};
  return runPageScript(view, kPageScriptHelpers + body, timeoutMs);
}

// Runs the UI loop until the main page has loaded and the script expression
// `condition` holds in it; false when it does not within timeoutMs.
inline bool waitForMainPage(const std::string& condition, int timeoutMs = 20000) {
  const std::string script = "return document.readyState === 'complete' && !!(" + condition + ");";
  return pumpUiUntil([&] { return runJs(script, 3000) == true; }, timeoutMs);
}

// Opens the main window on the current X display with the pages of
// `pagesDir` (appDir) over the shell's channel table; this thread becomes the
// UI thread. False when GTK, the window or the web host does not start.
inline bool openMainPage(const std::string& pagesDir, const StartGeometry& geometry = {}) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  setGuiAvailable(true);
  initUiThread();
  appDir = pagesDir;
  if (!installShellChannels()) return false;
  if (!app_os::createMainWindow(geometry)) return false;
  app_os::showMainAtStart(false);
  return app_os::startMainWebHost() == app_os::WebHostStart::Started;
}

// openMainPage with the bundled pages of the source tree (VARNIX_SOURCE_DIR).
inline bool openMainPageForTest(const StartGeometry& geometry = {}) {
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  return source && openMainPage((std::filesystem::path(source) / "ui").string(), geometry);
}

}  // namespace testutil

}  // namespace vxshell
