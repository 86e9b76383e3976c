/*
 * Turns channel events into JSON text and queues it for a window, whose page passes it to its
 * listeners.
 */
#include "host/events.h"

#include "host/appstate.h"

namespace vxshell {

using nlohmann::json;

std::string dumpForPage(const json& value) {
  // The default error handler would throw on invalid UTF-8; this one substitutes U+FFFD.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool postTextToWindow(WindowHandle window, std::uint32_t messageId, std::string text) {
  if (window == 0) return false;
  UiMessage m;
  m.id = messageId;
  m.text = std::move(text);
  return postWindowMessage(window, std::move(m));
}

int sendEventToWindow(WindowHandle window, std::uint32_t messageId, const std::string& channel, const json& payload) {
  if (window == 0) return 0;
  json event = {{"channel", channel}, {"payload", payload}};
  return postTextToWindow(window, messageId, dumpForPage(event)) ? 1 : 0;
}

int sendToUi(const std::string& channel, const json& payload) {
  return sendEventToWindow(mainWindow.load(), WM_SHELL_WEBMSG, channel, payload);
}

int sendToUiArgs(const std::string& channel, const json& payloads) {
  const WindowHandle w = mainWindow.load();
  if (w == 0) return 0;
  // The array's elements become separate listener arguments: [1,2] arrives as two values here but
  // as one array through sendToUi. A single value is wrapped.
  json event = {{"channel", channel}, {"payloads", payloads.is_array() ? payloads : json::array({payloads})}};
  return postTextToWindow(w, WM_SHELL_WEBMSG, dumpForPage(event)) ? 1 : 0;
}

}  // namespace vxshell
