// The GPU maker that picks the hardware encoder.
#pragma once

#include <cstdint>
#include <vector>

namespace vxshell {

enum class GpuVendor { None, Nvidia, Amd, Intel };

// PCI vendor ids of the display adapters, in the system's order (OS seam:
// DXGI adapters on Windows, PCI display devices in sysfs on Linux).
std::vector<uint32_t> displayAdapterVendorIds();

// Over all adapters: any NVIDIA (0x10DE), else any AMD (0x1002), else any
// Intel (0x8086); other makers count for nothing.
GpuVendor preferredGpuVendor(const std::vector<uint32_t>& vendorIds);

// preferredGpuVendor of this machine's adapters.
GpuVendor gpuVendor();

}  // namespace vxshell
