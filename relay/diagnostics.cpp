/*
 * Turns a snapshot of running counters into log text. The caller sets the pace by calling once per
 * cycle, and the reporter remembers just the cycle number and the last summary's H.264 count.
 */
#include "relay/diagnostics.h"

#include <cstdio>

namespace vxrelay {

std::string DiagReporter::cycle(const DiagCounters& c, const std::function<std::size_t()>& viewerCount) {
  ++cycles_;
  char line[512];
  std::snprintf(line, sizeof line,
                "relay-diag: dgram=%llu tsPkt=%llu vAU=%llu av1TU=%llu ton=%llu ccErr=%llu qDrop=%llu\n",
                static_cast<unsigned long long>(c.dgram), static_cast<unsigned long long>(c.tsPkt),
                static_cast<unsigned long long>(c.vAU), static_cast<unsigned long long>(c.av1TU),
                static_cast<unsigned long long>(c.ton), static_cast<unsigned long long>(c.ccErr),
                static_cast<unsigned long long>(c.qDrop));
  std::string out = line;
  // The cycle number is raised first, so summaries fall on calls 6, 12 and so on.
  if (cycles_ % kSummaryEvery == 0) {
    // Calling an empty std::function would throw, so a missing callback counts as 0 viewers.
    std::size_t viewers = viewerCount ? viewerCount() : 0;
    std::snprintf(line, sizeof line, "relay: %llu AUs (+%llu/min), %llu AV1-TUs, %llu Ton, %zu Zuschauer, ccErr=%llu\n",
                  static_cast<unsigned long long>(c.vAU), static_cast<unsigned long long>(c.vAU - lastSummaryH264_),
                  static_cast<unsigned long long>(c.av1TU), static_cast<unsigned long long>(c.ton), viewers,
                  static_cast<unsigned long long>(c.ccErr));
    out += line;
    // Base of the next difference: totals of 9000, then 10800, print +1800.
    lastSummaryH264_ = c.vAU;
  }
  return out;
}

}  // namespace vxrelay
