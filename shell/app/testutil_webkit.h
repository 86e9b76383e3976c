// Test and benchmark helper: runs script in a WebKitGTK page.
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

// The shell's main window with the bundled pages of the source tree and the
// shell's channel table, on the X display of this process; false when a step
// fails. The calling thread becomes the UI thread.
inline bool openMainPageForTest() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  setGuiAvailable(true);
  initUiThread();
  const char* source = std::getenv("VARNIX_SOURCE_DIR");
  if (!source) return false;
  appDir = (std::filesystem::path(source) / "ui").string();
  if (!installShellChannels()) return false;
  StartGeometry g;
  if (!app_os::createMainWindow(g)) return false;
  app_os::showMainAtStart(false);
  return app_os::startMainWebHost() == app_os::WebHostStart::Started;
}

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

}  // namespace testutil

}  // namespace vxshell
