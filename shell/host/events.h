// Events pushed from native code to the web pages, from any thread. Each sender
// serialises {"channel", "payload"} (or "payloads") and posts the text to its
// window; the window procedure hands it to the window's web view. Senders for
// secondary windows build nothing when their window is absent. Each returns the
// number of windows the event was posted to.
#pragma once

#include <string>
#include <nlohmann/json.hpp>

#include "host/uiqueue.h"

namespace vxshell {

int sendToUi(const std::string& channel, const nlohmann::json& payload);
int sendToUiArgs(const std::string& channel, const nlohmann::json& payloads);
// {"channel", "payload"} to the window's page with the message id; 0 when the
// window is absent or gone, else 1. The senders of the secondary windows'
// events live with their subsystems.
int sendEventToWindow(WindowHandle window, std::uint32_t messageId, const std::string& channel,
                      const nlohmann::json& payload);

// Compact JSON with invalid UTF-8 replaced, as every text to a page is written.
std::string dumpForPage(const nlohmann::json& value);
// Posts the text to the window with the message id; false when the window is gone.
bool postTextToWindow(WindowHandle window, std::uint32_t messageId, std::string text);

}  // namespace vxshell
