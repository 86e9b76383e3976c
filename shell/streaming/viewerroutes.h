// The viewer server's routes: the player page, the viewer configuration,
// the identity probe of other shells, the WHEP proxy to the relay, the
// player events and the player's freeze and loss reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "streaming/viewerserver.h"

// The route handler of the viewer server. Any handler thread.
vxsrv::Response handlePlayerRequest(const vxsrv::Request& request);

// The value of key in the request's query: the text after the first
// "key=" up to the next "&", when that occurrence starts the query or
// follows an "&"; empty otherwise. Not decoded.
std::string queryParam(const vxsrv::Request& request, std::string_view key);

// "Chrome · Windows", "Safari · iOS", "Browser" ... of a user agent.
std::string describeUserAgent(std::string_view userAgent);

// The address part of the relay's candidate text "type/udp/address/port",
// or the first dotted quad of another text.
std::string candidateAddress(std::string_view candidate);

// The viewer configuration ("/cfg") of the given settings.
nlohmann::json viewerConfig(const AppSettings& settings);

// Outside text on its way into the stream log: control characters
// (including CR and LF) removed, cut to at most maxBytes without splitting
// a UTF-8 sequence.
std::string logSafeText(std::string_view text, std::size_t maxBytes);

// Reports accepted per remote address: a burst, then one per interval. A
// bounded table; addresses beyond it share one entry.
class ReportLimiter {
 public:
  ReportLimiter(int burst, int64_t intervalMs) : burst_(burst), intervalMs_(intervalMs) {}
  bool allow(const std::string& peer, int64_t nowMs);

 private:
  struct Bucket {
    double tokens;
    int64_t at;
  };
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  int burst_;
  int64_t intervalMs_;
};

// Forgets the cached player page (tests).
void resetPlayerPageCache();
