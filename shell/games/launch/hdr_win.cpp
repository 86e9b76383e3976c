// HDR through the display configuration: the active paths' targets, their
// colour information and the HDR and advanced-colour switches.
#include "games/launch/hdr.h"

#include <windows.h>

namespace vxshell {

namespace {

// The requests by their type values; each record is the common header
// followed by one word of flag bits (and fields the switch does not use).
enum : int { kGetAdvancedColorInfo = 9, kSetAdvancedColorState = 10, kGetAdvancedColorInfo2 = 15, kSetHdrState = 16 };

// 20 header bytes and five words make 40 bytes, room for both the 36-byte and the 32-byte request
// sent through colorBits.
struct ColorInfoRequest {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 bits;
  UINT32 rest[4];
};
struct SwitchRequest {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 bits;
};

void prepare(DISPLAYCONFIG_DEVICE_INFO_HEADER& h, int type, UINT32 size, const HdrDisplays::Target& t) {
  h.type = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(type);
  h.size = size;
  // Undoes the packing in activeTargets: adapter 0x100000002 gives LowPart 2 and HighPart 1.
  h.adapterId.LowPart = static_cast<DWORD>(t.adapter & 0xFFFFFFFFu);
  h.adapterId.HighPart = static_cast<LONG>(t.adapter >> 32);
  h.id = t.id;
}

// The size is the length that belongs to the request type, not sizeof(r), which is larger than
// either request.
std::optional<UINT32> colorBits(const HdrDisplays::Target& t, int type, UINT32 size) {
  ColorInfoRequest r{};
  prepare(r.header, type, size, t);
  if (DisplayConfigGetDeviceInfo(&r.header) != ERROR_SUCCESS) return std::nullopt;
  return r.bits;
}

bool sendSwitch(const HdrDisplays::Target& t, int type, bool on) {
  SwitchRequest r{};
  // 24 is the 20-byte header plus the one flag word.
  prepare(r.header, type, 24, t);
  r.bits = on ? 1u : 0u;
  return DisplayConfigSetDeviceInfo(&r.header) == ERROR_SUCCESS;
}

// Holds no state: each call asks the system afresh, so a display connected between two calls is
// seen by the second.
class DisplayConfig final : public HdrDisplays {
 public:
  std::optional<std::vector<Target>> activeTargets() override {
    UINT32 paths = 0, modes = 0;
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &paths, &modes) != ERROR_SUCCESS) return std::nullopt;
    std::vector<DISPLAYCONFIG_PATH_INFO> pathInfo(paths);
    std::vector<DISPLAYCONFIG_MODE_INFO> modeInfo(modes);
    // The display setup can change after the sizes were read; if the buffers are then too small,
    // this call fails and the whole list counts as unreadable.
    if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &paths, pathInfo.data(), &modes, modeInfo.data(), nullptr) !=
        ERROR_SUCCESS)
      return std::nullopt;
    std::vector<Target> targets;
    // The query has set paths to the number of entries it filled, which can be below the number
    // allocated.
    for (UINT32 i = 0; i < paths && i < pathInfo.size(); ++i) {
      const auto& ti = pathInfo[i].targetInfo;
      targets.push_back(Target{static_cast<std::uint64_t>(static_cast<DWORD>(ti.adapterId.HighPart)) << 32 |
                                   ti.adapterId.LowPart,
                               ti.id});
    }
    return targets;
  }
  std::optional<HdrState> hdrInfo(const Target& t) override {
    const auto bits = colorBits(t, kGetAdvancedColorInfo2, 36);
    if (!bits) return std::nullopt;
    // Bit 0x10 is support and 0x20 the user's switch: 0x30 gives {true, true}, 0x20 alone {false,
    // false}.
    return HdrState{(*bits & 0x10) != 0, (*bits & 0x10) != 0 && (*bits & 0x20) != 0};
  }
  std::optional<HdrState> advancedColorInfo(const Target& t) override {
    const auto bits = colorBits(t, kGetAdvancedColorInfo, 32);
    if (!bits) return std::nullopt;
    // The older record keeps the same pair in its lowest bits: 1 gives {true, false}, 3 gives
    // {true, true}.
    return HdrState{(*bits & 0x1) != 0, (*bits & 0x1) != 0 && (*bits & 0x2) != 0};
  }
  bool setHdrState(const Target& t, bool on) override { return sendSwitch(t, kSetHdrState, on); }
  bool setAdvancedColorState(const Target& t, bool on) override { return sendSwitch(t, kSetAdvancedColorState, on); }
};

}  // namespace

HdrDisplays& systemHdrDisplays() {
  static DisplayConfig displays;
  return displays;
}

}  // namespace vxshell
