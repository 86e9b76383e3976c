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
#include "host/uiqueue.h"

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

// Opens the main window on the current X display with the pages of
// `pagesDir` (appDir) over the shell's channel table; this thread becomes the
// UI thread. False when GTK, the window or the web host does not start.
inline bool openMainPage(const std::string& pagesDir) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  setGuiAvailable(true);
  initUiThread();
  appDir = pagesDir;
  if (!installShellChannels()) return false;
  StartGeometry geometry;
  if (!app_os::createMainWindow(geometry)) return false;
  app_os::showMainAtStart(false);
  return app_os::startMainWebHost() == app_os::WebHostStart::Started;
}

// openMainPage with the bundled pages of the source tree (VARNIX_SOURCE_DIR).
inline bool openMainPageForTest() {
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  return source && openMainPage((std::filesystem::path(source) / "ui").string());
}

}  // namespace testutil

}  // namespace vxshell
