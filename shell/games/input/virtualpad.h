// The virtual Xbox 360 pad that games see: a bus driver connection and one
// plugged-in pad fed with reports. uinput on Linux (the pad's identity, axes
// and buttons); the ViGEm bus driver's client interface on Windows, loaded at
// run time.
#pragma once

#include <memory>

#include "games/input/mapping.h"

namespace vxshell {

class VirtualPadDriver {
 public:
  virtual ~VirtualPadDriver() = default;
  // The driver is on this machine (the Windows service exists; /dev/uinput is there).
  virtual bool installed() = 0;
  // Opens the bus; false when it does not answer (then nothing stays open).
  virtual bool connect() = 0;
  // Plugs one pad in; userIndex becomes its slot as the system's pad reader
  // numbers it, -1 when unknown. False: no pad, the connection stays.
  virtual bool plug(int& userIndex) = 0;
  virtual void update(const PadReport& report) = 0;
  virtual void unplug() = 0;
  virtual void disconnect() = 0;
};

// The system's driver.
std::unique_ptr<VirtualPadDriver> systemVirtualPadDriver();

}  // namespace vxshell
