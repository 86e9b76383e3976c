// The HDR (advanced colour) switch over all active displays at once, and the
// flag that says the current HDR state is the shell's doing for a game.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace vxshell {

struct HdrState {
  bool capable = false;  // some active display target supports HDR
  bool enabled = false;  // some supporting target has it on
};

// The display configuration as the switch sees it. The system's is
// systemHdrDisplays(); on Linux (X11 has no HDR control) it has no targets.
class HdrDisplays {
 public:
  struct Target {
    std::uint64_t adapter = 0;
    std::uint32_t id = 0;
  };
  virtual ~HdrDisplays() = default;
  // The targets of the active paths; nothing when they cannot be read.
  virtual std::optional<std::vector<Target>> activeTargets() = 0;
  // The newer colour-info request: {HDR supported, HDR switched on by the user}.
  virtual std::optional<HdrState> hdrInfo(const Target& t) = 0;
  // The older advanced-colour request: {supported, enabled}.
  virtual std::optional<HdrState> advancedColorInfo(const Target& t) = 0;
  virtual bool setHdrState(const Target& t, bool on) = 0;
  virtual bool setAdvancedColorState(const Target& t, bool on) = 0;
};
HdrDisplays& systemHdrDisplays();

// Puts a test's display configuration in the place of the system's for the
// life of this object (install before the switch runs, remove after).
class ScopedHdrDisplays {
 public:
  explicit ScopedHdrDisplays(HdrDisplays& displays);
  ~ScopedHdrDisplays();
  ScopedHdrDisplays(const ScopedHdrDisplays&) = delete;
  ScopedHdrDisplays& operator=(const ScopedHdrDisplays&) = delete;

 private:
  HdrDisplays* previous_;
};

HdrState queryHdrState(HdrDisplays& displays);
// Switches every supporting target; others are not touched. Reports nothing.
void setHdr(HdrDisplays& displays, bool on);
// The same over the installed configuration (the system's unless a test
// installed its own).
HdrState queryHdrState();
void setHdr(bool on);

// True while HDR is on because the shell switched it on for a game (a launch
// with "useHdr", or an external game whose library entry has "hdr" true).
extern std::atomic<bool> hdrSwitchedForGame;

}  // namespace vxshell
