/*
 * Reads and switches HDR over the active display targets as one unit. Querying and switching both
 * list the targets, get each one's state through the same helper and skip those without support.
 * The overloads without a display argument go through one atomic pointer, which stands for the
 * system's configuration while it is null.
 */
#include "games/launch/hdr.h"

namespace vxshell {

std::atomic<bool> hdrSwitchedForGame{false};

namespace {

std::atomic<HdrDisplays*> installedDisplays{nullptr};

HdrDisplays& installed() {
  HdrDisplays* d = installedDisplays.load();
  return d ? *d : systemHdrDisplays();
}

// The target's support and state: the newer request, else the older one.
std::optional<HdrState> targetState(HdrDisplays& displays, const HdrDisplays::Target& t) {
  // An answer of "not capable" counts as an answer too; only a failed request leads to the older
  // one.
  if (std::optional<HdrState> s = displays.hdrInfo(t)) return s;
  return displays.advancedColorInfo(t);
}

}  // namespace

HdrState queryHdrState(HdrDisplays& displays) {
  HdrState state;
  const auto targets = displays.activeTargets();
  if (!targets) return state;
  for (const HdrDisplays::Target& t : *targets) {
    const std::optional<HdrState> s = targetState(displays, t);
    if (!s || !s->capable) continue;
    state.capable = true;
    state.enabled = state.enabled || s->enabled;
  }
  return state;
}

void setHdr(HdrDisplays& displays, bool on) {
  const auto targets = displays.activeTargets();
  if (!targets) return;
  for (const HdrDisplays::Target& t : *targets) {
    const std::optional<HdrState> s = targetState(displays, t);
    if (!s || !s->capable) continue;
    if (!displays.setHdrState(t, on)) displays.setAdvancedColorState(t, on);
  }
}

HdrState queryHdrState() { return queryHdrState(installed()); }
void setHdr(bool on) { setHdr(installed(), on); }

// Nested scopes must end in reverse order, since each puts back the pointer it replaced; d is not
// owned and must outlive the scope.
ScopedHdrDisplays::ScopedHdrDisplays(HdrDisplays& d) : previous_(installedDisplays.exchange(&d)) {}
ScopedHdrDisplays::~ScopedHdrDisplays() { installedDisplays.store(previous_); }

}  // namespace vxshell
