// The one channel dispatcher of the page's invoke calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

// Runs the channel's handler and returns its JSON result; null for a channel
// that no handler knows. The synchronous channels (get-version-sync,
// load-games-sync, load-prefs-sync) are answered here, every other channel by
// the channel table (dispatchChannel). Runs inside a channel frame, so a
// mistyped stored setting makes the handler throw; the caller turns that into
// null.
nlohmann::json dispatchInvoke(const std::string& channel, const nlohmann::json& args);

// A handler consulted before the built-in channels (the channel table and tests
// install one); returning nullopt passes the channel on.
using InvokeHandler = std::function<std::optional<nlohmann::json>(const std::string&, const nlohmann::json&)>;
void setInvokeHandler(InvokeHandler handler);
