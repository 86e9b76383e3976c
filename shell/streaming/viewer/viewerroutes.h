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
#include "streaming/viewer/viewerserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

// The route handler of the viewer server. Any handler thread.
vxsrv::Response handlePlayerRequest(const vxsrv::Request& request);

// The viewer configuration ("/cfg") of the given settings.
nlohmann::json viewerConfig(const AppSettings& settings);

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

}  // namespace vxshell
