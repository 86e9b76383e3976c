// X11 has no HDR control: the display configuration has no target that could
// be read or switched, as on a PC without HDR displays.
#include "games/launch/hdr.h"

namespace vxshell {

namespace {

class NoHdrDisplays final : public HdrDisplays {
 public:
  std::optional<std::vector<Target>> activeTargets() override { return std::nullopt; }
  std::optional<HdrState> hdrInfo(const Target&) override { return std::nullopt; }
  std::optional<HdrState> advancedColorInfo(const Target&) override { return std::nullopt; }
  bool setHdrState(const Target&, bool) override { return false; }
  bool setAdvancedColorState(const Target&, bool) override { return false; }
};

}  // namespace

HdrDisplays& systemHdrDisplays() {
  static NoHdrDisplays displays;
  return displays;
}

}  // namespace vxshell
