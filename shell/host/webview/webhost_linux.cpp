/*
 * Serves the shell's pages to WebKitGTK views and carries messages between page and native code.
 * The first view creates the shared web context and the process token; each view then gets a
 * prelude script that puts the token before what the page posts. Incoming messages pass the token
 * and address checks before they reach onWebMessage. Texts for the page are gathered per view by
 * deliverToPage and evaluated together, either from the main loop or by an explicit flush. The
 * per-view state hangs on the GObject and is freed with it.
 */
#include "host/webview/webhost_linux.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <random>

#include "base/fileutil.h"
#include "host/ipcbridge.h"
#include "base/streamlog.h"
#include "base/version.h"
#include "host/webhost.h"

namespace vxshell {

namespace {

// Created by the first call of context and shared by the views made here, which therefore use one
// scheme handler and one data folder.
WebKitWebContext* g_context = nullptr;
// A plain pointer without a reference of its own; whoever sets it has to reset it before the view
// goes away.
WebKitWebView* g_mainView = nullptr;
std::string g_token;  // random per process; only our prelude knows it

std::string randomToken() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  // Each digit takes the low four bits of one random value, so 32 digits hold 128 bits.
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

// Maps WebView2's page side (chrome.webview) onto WebKitGTK's message handler
// and script evaluation, and turns presses on "--app-region: drag" areas into
// window moves. Top frame only; messages carry the process token.
std::string preludeScript() {
  // The listeners are copied before a delivery, so one that removes itself does not make the loop
  // skip the next, and one that throws does not stop the others. The properties made with
  // defineProperty are read-only and not enumerable. Custom CSS properties are inherited, so a
  // press on a child of a drag area also moves the window unless the child sets another value.
  std::string s = R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.varnix) return;
  var port = handlers.varnix, dragPort = handlers.varnixDrag;
  var token = '%TOKEN%';
  var listeners = [];
  var webview = {
    postMessage: function (message) { port.postMessage(token + JSON.stringify(message)); },
    addEventListener: function (type, listener) {
      if (type === 'message' && typeof listener === 'function') listeners.push(listener);
    },
    removeEventListener: function (type, listener) {
      var i = listeners.indexOf(listener);
      if (i >= 0) listeners.splice(i, 1);
    }
  };
  Object.defineProperty(webview, '__deliver', {
    value: function (data) {
      var event = { data: data };
      listeners.slice().forEach(function (listener) { try { listener(event); } catch (e) {} });
    }
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview });
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !dragPort || !(e.target instanceof Element)) return;
    if (getComputedStyle(e.target).getPropertyValue('--app-region').trim() !== 'drag') return;
    e.preventDefault();
    dragPort.postMessage(token);
  }, true);
})();
)JS";
  const auto pos = s.find("%TOKEN%");
  // The 7 is the length of "%TOKEN%". The token consists of hex digits, so it cannot end the
  // quoted JavaScript string it lands in.
  s.replace(pos, 7, g_token);
  return s;
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& type,
             bool sandboxed = false) {
  // Copies the body, so the stream does not depend on the caller's string, which may be gone
  // before WebKit has read it.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The data and media hosts are other origins than the UI host, so its pages could not read
  // fetched answers such as games.json without this header.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", uiOrigin(kShellScheme).c_str());
  // Keeps WebKit from storing the answer, so a file that changed on disk is read again at the next
  // request.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (sandboxed) soup_message_headers_append(headers, "Content-Security-Policy", "sandbox");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs of the response; these calls give up the references made in
  // this function.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const HostAnswer answer = uri ? answerHostUrl(currentHostFolders(), uri, kShellScheme) : HostAnswer{};
  // The rules judge the address alone, so a file that is allowed but absent turns into a 404 here.
  if (answer.status != 200 || !fileExists(answer.file)) {
    respond(request, 404, "Nicht gefunden", "text/plain; charset=utf-8", answer.sandboxed);
    return;
  }
  respond(request, 200, readTextFile(answer.file), answer.contentType, answer.sandboxed);
}

// Only pages of the UI host reach native code.
bool viewShowsUiPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && isUiUrl(uri, kShellScheme);
}

void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The prelude sends the token and the JSON text as one string, so another type cannot come from
  // it.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // Only our prelude knows the token, and only pages of the UI host get it.
  if (message.size() < g_token.size() || message.compare(0, g_token.size(), g_token) != 0) return;
  // The token shows where the script came from, this check what the view shows now. A message that
  // arrives after the view has moved to another page is dropped.
  if (!viewShowsUiPage(view)) return;
  // The copy that createShellWebView attached to the view; it tells onWebMessage which window the
  // message belongs to.
  const auto* source = static_cast<const PageSource*>(g_object_get_data(G_OBJECT(view), "varnix-source"));
  if (!source) return;
  onWebMessage(message.substr(g_token.size()), *source);
  // An inline reply is queued for the view's window: hand it to the page in
  // this turn of the loop rather than two turns later.
  runQueuedUiWork();
  // Evaluates the gathered texts at once. A flush already scheduled by deliverToPage still runs
  // later, finds an empty script and clears its flag.
  flushPendingDelivery(view);
}

void onDragMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // A drag message is the bare token without a payload, so the whole text has to match and not
  // just its beginning.
  const bool ok = text && g_token == text;
  g_free(text);
  if (!ok || !viewShowsUiPage(view)) return;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  // The message carries no coordinates, so the pointer's current position on the screen is used,
  // which is what the move below expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is GDK's number for the primary button, which the page reports as 0 and which the
  // prelude requires.
  gtk_window_begin_move_drag(GTK_WINDOW(top), 1, x, y, GDK_CURRENT_TIME);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is another class than a navigation decision, so the cast below would not
  // fit it. FALSE leaves the decision to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const bool ours = uri && (isBundledUrl(uri, kShellScheme) || g_str_equal(uri, "about:blank"));
  // New windows are refused even for the shell's own addresses, but only foreign addresses are
  // logged. TRUE tells WebKit that the decision has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
    if (uri && !ours) appendStreamLog(std::string("webview: Navigation blockiert: ") + uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The kind is 1 when the web process has ended and 2 when it no longer responds; both reload the
// page.
void processFailed(WebKitWebView* view, int kind) {
  appendStreamLog("webview: Prozess ausgefallen (kind=" + std::to_string(kind) + ") - lade neu");
  if (kind == 1 || kind == 2) webkit_web_view_reload(view);
}

void onProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) { processFailed(view, 1); }

void onResponsiveChanged(GObject* object, GParamSpec*, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(object);
  // The signal reports changes in both directions, so a process that responds again must not cause
  // a reload.
  if (!webkit_web_view_get_is_web_process_responsive(view)) processFailed(view, 2);
}

WebKitWebContext* context() {
  if (g_context) return g_context;
  // Has to be set before the first prelude is built, because preludeScript copies the token into
  // the script text.
  g_token = randomToken();
  const std::string base = joinPath(localAppDataDir(), "varnix-shell");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", joinPath(base, "cache").c_str(), nullptr);
  g_context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the local one can go.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(g_context, kShellScheme, onSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kShellScheme);
  // Lets pages send cross-origin requests to this scheme; the header set in respond then allows
  // the UI origin to read the answers.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kShellScheme);
  return g_context;
}

}  // namespace

WebKitWebView* createShellWebView(const PageSource& source) {
  // Comes before preludeScript, since the first call creates the token. With the order reversed,
  // the first view's script would carry an empty token and its messages would be refused.
  WebKitWebContext* ctx = context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = preludeScript() + "\n" + buildPageScript(shellVersion());
  const std::string uiPages = uiOrigin(kShellScheme) + "/*";
  const char* const allow[] = {uiPages.c_str(), nullptr};
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  // Registered before the view exists, so the prelude finds its handlers at document start;
  // without them it returns and defines no bridge.
  webkit_user_content_manager_register_script_message_handler(content, "varnix");
  webkit_user_content_manager_register_script_message_handler(content, "varnixDrag");

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  // The view now holds the content manager, so the pointer stays valid for the signal connections
  // below.
  g_object_unref(content);
  // The view owns this copy and deletes it when it is finalized, so the caller's source need not
  // outlive the call.
  g_object_set_data_full(G_OBJECT(view), "varnix-source", new PageSource(source),
                         [](gpointer p) { delete static_cast<PageSource*>(p); });
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(content, "script-message-received::varnix", G_CALLBACK(onPageMessage), view);
  g_signal_connect(content, "script-message-received::varnixDrag", G_CALLBACK(onDragMessage), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onProcessTerminated), nullptr);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), nullptr);
  return view;
}

void loadShellPage(WebKitWebView* view, const std::string& pageAndQuery) {
  const std::string url = uiOrigin(kShellScheme) + "/" + pageAndQuery;
  webkit_web_view_load_uri(view, url.c_str());
}

namespace {
// Texts for one view that arrive in one turn of the UI loop go to the page in
// one script evaluation, in their order.
struct PendingDelivery {
  std::string script;
  // True while a flush waits in the main loop, so further texts join it instead of adding another
  // source.
  bool scheduled = false;
};

void flushPending(WebKitWebView* view) {
  auto* pending = static_cast<PendingDelivery*>(g_object_get_data(G_OBJECT(view), "varnix-pending"));
  if (!pending || pending->script.empty()) return;
  // Plain calls, no wrapper: each text is compiled anew, and a function
  // literal or a guard costs the page more than the calls themselves. Only a
  // page of the UI host has the bridge; texts for any other page are dropped.
  std::string script;
  // Emptied before the page check and the evaluation, so a second flush in the same turn cannot
  // deliver a text twice, and texts for a foreign page do not wait for a later one.
  script.swap(pending->script);
  if (!viewShowsUiPage(view)) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean flushDelivery(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  flushPending(view);
  auto* pending = static_cast<PendingDelivery*>(g_object_get_data(G_OBJECT(view), "varnix-pending"));
  // Cleared after the flush; the next deliverToPage schedules a new one.
  if (pending) pending->scheduled = false;
  // Gives back the reference taken when the flush was scheduled, which kept the view alive until
  // now. The view may be finalized here, so it must not be used afterwards.
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}
}  // namespace

void flushPendingDelivery(WebKitWebView* view) { flushPending(view); }

void deliverToPage(WebKitWebView* view, const std::string& json) {
  if (!view) return;
  auto* pending = static_cast<PendingDelivery*>(g_object_get_data(G_OBJECT(view), "varnix-pending"));
  if (!pending) {
    pending = new PendingDelivery;
    g_object_set_data_full(G_OBJECT(view), "varnix-pending", pending,
                           [](gpointer p) { delete static_cast<PendingDelivery*>(p); });
  }
  // The text is pasted in as a JavaScript expression, so it has to be complete JSON; a broken one
  // would spoil the whole gathered script. Two texts 1 and 2 become two calls in a row,
  // __deliver(1) and then __deliver(2).
  pending->script += "window.chrome.webview.__deliver(" + json + ");";
  if (!pending->scheduled) {
    pending->scheduled = true;
    // Default priority puts the flush on a level with ordinary events instead of behind redraws,
    // as the usual idle priority would.
    g_idle_add_full(G_PRIORITY_DEFAULT, flushDelivery, g_object_ref(view), nullptr);
  }
}

WebKitWebView* mainWebKitView() { return g_mainView; }
void setMainWebKitView(WebKitWebView* view) { g_mainView = view; }

}  // namespace vxshell
