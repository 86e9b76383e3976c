/*
 * Picks one vendor from the display adapters' ids by a fixed ranking, so the order in which the
 * adapters are listed does not matter.
 */
#include "streaming/encoder/gpuvendor.h"

#include <algorithm>

namespace vxshell {

GpuVendor preferredGpuVendor(const std::vector<uint32_t>& vendorIds) {
  const auto any = [&](uint32_t id) { return std::find(vendorIds.begin(), vendorIds.end(), id) != vendorIds.end(); };
  if (any(0x10DE)) return GpuVendor::Nvidia;
  if (any(0x1002)) return GpuVendor::Amd;
  if (any(0x8086)) return GpuVendor::Intel;
  return GpuVendor::None;
}

GpuVendor gpuVendor() { return preferredGpuVendor(displayAdapterVendorIds()); }

}  // namespace vxshell
