// The relay's periodic diagnostics: one "relay-diag: " line per cycle and a
// summary line in every sixth cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vxrelay {

struct DiagCounters {
  uint64_t dgram = 0;  // datagrams received by the ingest
  uint64_t tsPkt = 0;  // TS packets handled
  uint64_t vAU = 0;    // H.264 access units delivered
  uint64_t av1TU = 0;  // AV1 temporal units delivered
  uint64_t ton = 0;    // audio frames delivered
  uint64_t ccErr = 0;  // continuity errors
  uint64_t qDrop = 0;  // media items dropped from the full queue
};

class DiagReporter {
 public:
  static constexpr int kSummaryEvery = 6;

  // The text of the next cycle (cycles count from 1). viewerCount is asked
  // only in summary cycles.
  std::string cycle(const DiagCounters& c, const std::function<std::size_t()>& viewerCount);

 private:
  uint64_t cycles_ = 0;
  uint64_t lastSummaryH264_ = 0;
};

}  // namespace vxrelay
