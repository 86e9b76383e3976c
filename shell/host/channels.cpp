// The channel registry and its matching.
#include "host/channels.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <unordered_map>

#include "host/channel_helpers.h"
#include "host/dispatch.h"
#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"

namespace vxshell {

using nlohmann::json;

namespace channels {

std::string optString(const json& args, std::size_t i) {
  // Tests the type before get<std::string>(), which would throw on a number or null; a missing
  // argument and a mistyped one therefore look the same to the caller.
  if (args.is_array() && args.size() > i && args[i].is_string()) return args[i].get<std::string>();
  return std::string();
}

}  // namespace channels

using namespace channels;


namespace {

// The installed table: immutable once published, so the dispatcher reads it
// without a lock.
struct ChannelTable {
  std::vector<ChannelRecord> records;  // by position
  // The keys view the characters that the records' name pointers refer to, not the records, so
  // moving the vector keeps them valid. Those characters have to live as long as the table.
  std::unordered_map<std::string_view, std::size_t> exact;
  std::vector<std::size_t> prefixes;
  std::vector<std::size_t> synchronous;
  std::vector<std::string> names;
};

std::atomic<const ChannelTable*> g_table{nullptr};

}  // namespace

bool installChannels(std::vector<ChannelRecord> records) {
  const std::span<const ChannelRecord> own = synchronousChannels();
  records.insert(records.end(), own.begin(), own.end());
  // Sorting comes before the loop because the loop stores indices into this order. It also leaves
  // the prefix list in ascending position, which dispatchChannel relies on.
  std::stable_sort(records.begin(), records.end(),
                   [](const ChannelRecord& a, const ChannelRecord& b) { return a.position < b.position; });
  auto table = std::make_unique<ChannelTable>();
  bool sound = true;
  std::set<int> positions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChannelRecord& r = records[i];
    const bool prefix = !r.family.empty();
    // The order of the tests matters, since two of them also insert: a name enters the exact map
    // only when the earlier tests passed, and the first holder of a repeated name keeps it.
    // Synchronous records are exempt from the position test because they all share position 0.
    if (!r.test || !r.handler || (prefix && r.run != ChannelRun::Inline) ||
        (r.run != ChannelRun::Synchronous && !positions.insert(r.position).second) ||
        (!prefix && !table->exact.emplace(std::string_view(r.name), i).second)) {
      appendStreamLog(std::string("ui: Kanaltabelle: Eintrag ") + r.name + " doppelt oder unvollstaendig");
      sound = false;
    }
    if (r.run == ChannelRun::Synchronous) {
      table->synchronous.push_back(i);
    } else if (prefix) {
      table->prefixes.push_back(i);
      for (const char* n : r.family) table->names.emplace_back(n);
    } else {
      table->names.emplace_back(r.name);
    }
  }
  table->records = std::move(records);
  // Tables are never freed: a dispatch on another thread may still read the
  // one it found (only tests install a second table).
  g_table.store(table.release(), std::memory_order_release);
  return sound;
}

namespace {
const ChannelTable& table() {
  // Stands in until the first installation, so that lookups find nothing and a dispatch answers
  // null.
  static const ChannelTable empty;
  // The acquire load pairs with the release store in installChannels: whoever sees the pointer
  // also sees the finished table behind it.
  const ChannelTable* t = g_table.load(std::memory_order_acquire);
  return t ? *t : empty;
}

const ChannelRecord* exactRecord(const ChannelTable& t, std::string_view channel) {
  const auto it = t.exact.find(channel);
  return it == t.exact.end() ? nullptr : &t.records[it->second];
}
}  // namespace

bool isWorkerChannel(std::string_view channel) {
  const ChannelRecord* r = exactRecord(table(), channel);
  return r && r->run == ChannelRun::Worker;
}

// The reference stays valid after a later installation because the old table is kept, but it then
// still shows the old names.
const std::vector<std::string>& channelNames() { return table().names; }

std::optional<json> dispatchSynchronous(const std::string& channel, const json& args) {
  const ChannelTable& t = table();
  for (std::size_t i : t.synchronous) {
    const ChannelRecord& r = t.records[i];
    if (channel == r.name && r.test(args)) return r.handler(channel, args);
  }
  return std::nullopt;
}

// Merges two sources by position: at most one exact record and the sorted prefix records. With the
// exact record at 5 and matching prefixes at 3 and 8, the order of trial is 3, 5, 8. A refused
// argument test moves on to the next candidate instead of ending the search.
json dispatchChannel(const std::string& channel, const json& argsIn) {
  ChannelFrameScope frame;
  static const json kEmpty = json::array();
  // Handlers and tests index into the arguments, so anything but an array is replaced by an empty
  // one. The static object keeps the reference valid.
  const json& args = argsIn.is_array() ? argsIn : kEmpty;
  const ChannelTable& t = table();
  // The candidates in table order: the entry of the exact name and the prefix
  // entries that the name begins with.
  const ChannelRecord* exact = exactRecord(t, channel);
  if (exact && exact->run == ChannelRun::Synchronous) exact = nullptr;
  for (std::size_t i : t.prefixes) {
    const ChannelRecord& r = t.records[i];
    // The exact record's turn comes just before the first prefix with a higher position. Clearing
    // it after a refusal keeps it from being tested again here or after the loop.
    if (exact && exact->position < r.position) {
      if (exact->test(args)) return exact->handler(channel, args);
      exact = nullptr;
    }
    if (startsWith(channel, r.name) && r.test(args)) return r.handler(channel, args);
  }
  // Reached with the exact record still pending when no prefix has a higher position.
  if (exact && exact->test(args)) return exact->handler(channel, args);
  return nullptr;
}

// The comparison is case-sensitive, and a key that is not listed counts as needing a restart.
bool streamNoRestartKey(const std::string& key) {
  static const std::set<std::string> keys = {
      "streamBufferMs",  "streamAdaptive", "streamTurnEnabled", "streamTurnUrl",     "streamTurnUser",
      "streamTurnPass",  "streamTurnForce", "streamForceIPv6",  "streamLastHosts",   "streamHotkey",
      "streamFastRestart", "streamDoorman"};
  return keys.count(key) > 0;
}

bool isOpenableWebUrl(const std::string& url) {
  if (url.size() > 4096) return false;
  for (unsigned char c : url) {
    // The char is unsigned, so bytes from 0x80 up, as in UTF-8 text, pass this test instead of
    // comparing as negative.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) return false;
  // Host and port by the HTTP client's rules; stricter here: no "host:" without
  // a port, and a host name neither begins with "." or "-" nor exceeds 253.
  UrlParts parts;
  if (!splitHttpUrl(url, parts)) return false;
  const std::size_t start = url.find("://") + 3;
  const std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (authority.back() == ':') return false;
  // A bracketed address such as "[::1]" is no host name, so the name rules do not apply to it.
  if (authority.front() != '[' &&
      (parts.host.size() > 253 || parts.host.front() == '.' || parts.host.front() == '-'))
    return false;
  // Percent escapes must be complete.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The length test comes first so that both digits exist: "%4" at the end is refused, "%41"
    // passes.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
      return false;
  }
  return true;
}

}  // namespace vxshell
