/*
 * Lists the vendor ids of the DXGI adapters in enumeration order; without a factory the list is
 * empty, and an adapter whose description fails is skipped.
 */
#include "streaming/encoder/gpuvendor.h"

#include <windows.h>
#include <dxgi.h>

namespace vxshell {

std::vector<uint32_t> displayAdapterVendorIds() {
  std::vector<uint32_t> vendors;
  IDXGIFactory1* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) || !factory) {
    return vendors;
  }
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    // Past the last adapter the call returns DXGI_ERROR_NOT_FOUND, which ends the loop.
    if (factory->EnumAdapters1(i, &adapter) != S_OK || !adapter) break;
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(adapter->GetDesc1(&desc))) vendors.push_back(desc.VendorId);
    adapter->Release();
  }
  factory->Release();
  return vendors;
}

}  // namespace vxshell
