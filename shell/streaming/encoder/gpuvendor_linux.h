// The sysfs side of the GPU vendor query, open to tests with a folder of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxshell {

// Vendor ids of the display controllers (PCI class 0x03xxxx) among the
// devices in `devicesDir` (normally /sys/bus/pci/devices), by device name.
std::vector<uint32_t> pciDisplayVendorIds(const std::string& devicesDir);

}  // namespace vxshell
