// The page channels: the registry that every subsystem registers its channels
// in (one record each) and the dispatcher over it.
//
// Channels call their subsystems through the subsystems' headers and the
// operating system through host/oscalls.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "host/appstate.h"

namespace vxshell {

// ---------------------------------------------------------------- registry

// How a channel runs: inline on the UI thread, on a worker thread of its own,
// or synchronously in the dispatcher before the table (the page's sendSync
// channels, reachable by invoke too).
enum class ChannelRun { Inline, Worker, Synchronous };

using ChannelTest = bool (*)(const nlohmann::json& args);
using ChannelHandler = nlohmann::json (*)(const std::string& channel, const nlohmann::json& args);

// One channel as its owner registers it.
struct ChannelRecord {
  int position = 0;          // place in the table: names are tested in this order
  const char* name = "";     // exact name, or the prefix of a family
  ChannelTest test = nullptr;  // the argument test; a refused call answers null
  ChannelHandler handler = nullptr;
  ChannelRun run = ChannelRun::Inline;
  std::span<const char* const> family{};  // not empty: a prefix entry and its members
};

// A handler that needs only the arguments.
template <nlohmann::json (*F)(const nlohmann::json&)>
nlohmann::json plain(const std::string&, const nlohmann::json& args) {
  return F(args);
}

// Installs the channel table made of the records (any order; sorted by
// position) plus the dispatcher's own synchronous channels. Called on the UI
// thread before pages run; a later call replaces the table (tests). False when
// a name or position repeats or a prefix entry is not inline: the table is
// installed all the same, and the log names the record.
bool installChannels(std::vector<ChannelRecord> records);

// True for an exact channel name whose record runs on a worker.
bool isWorkerChannel(std::string_view channel);

// Answers one invoke channel: the first table entry (synchronous ones aside)
// whose name matches and whose argument test passes runs; null when none does. Catches nothing: an exception
// of a handler or of a typed settings read leaves this function.
nlohmann::json dispatchChannel(const std::string& channel, const nlohmann::json& args);
// Answers a synchronous channel; nothing for any other name.
std::optional<nlohmann::json> dispatchSynchronous(const std::string& channel, const nlohmann::json& args);

// The channel names in table order, a prefix entry's family in its place
// (synchronous channels aside).
const std::vector<std::string>& channelNames();

// True for an absolute http:// or https:// address with a host and no blanks or
// control characters: the only addresses that "shell-open-external" opens.
bool isOpenableWebUrl(const std::string& url);

// The settings keys that a running stream needs no restart for.
bool streamNoRestartKey(const std::string& key);

}  // namespace vxshell
