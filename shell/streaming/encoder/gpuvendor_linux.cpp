/*
 * Scans a PCI device folder in sysfs for display controllers and returns their vendor ids: a
 * device's class number decides whether its vendor number is taken, and a number that does not
 * parse leaves that device out. The machine-wide query runs the same scan on the system's own
 * folder.
 */
#include "streaming/encoder/gpuvendor_linux.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/fileutil.h"
#include "streaming/encoder/gpuvendor.h"

namespace vxshell {

namespace {

// A sysfs number such as "0x030000\n".
std::optional<uint32_t> readHex(const std::string& path) {
  std::string text = readTextFile(path);
  std::string_view v(text);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  // With at most 10 characters, no more than eight hex digits follow the prefix, which fit 32
  // bits.
  if (v.size() < 3 || v.size() > 10 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::nullopt;
  v.remove_prefix(2);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<uint32_t> pciDisplayVendorIds(const std::string& devicesDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> devices;
  std::error_code ec;
  for (fs::directory_iterator it(devicesDir, ec), end; !ec && it != end; it.increment(ec)) {
    devices.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so sorting is what gives the order by device name.
  std::sort(devices.begin(), devices.end());
  std::vector<uint32_t> vendors;
  for (const auto& dev : devices) {
    const auto cls = readHex(dev + "/class");
    // 0x030200 >> 16 is 0x03 and passes; a sound device's 0x040300 gives 0x04.
    if (!cls || (*cls >> 16) != 0x03) continue;
    if (const auto vendor = readHex(dev + "/vendor")) vendors.push_back(*vendor);
  }
  return vendors;
}

std::vector<uint32_t> displayAdapterVendorIds() { return pciDisplayVendorIds("/sys/bus/pci/devices"); }

}  // namespace vxshell
