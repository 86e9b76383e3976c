#include "streaming/encoder/gpuvendor_linux.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testutil.h"
#include "streaming/encoder/gpuvendor.h"

namespace vxshell {

namespace {

// A folder shaped like /sys/bus/pci/devices: one folder per device with its
// "class" and "vendor" files as the kernel writes them.
struct FakePciDevices {
  std::string dir = testutil::freshDir("pci");
  ~FakePciDevices() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void add(const std::string& name, const std::string& cls, const std::string& vendor) {
    const std::string dev = joinPath(dir, name);
    std::filesystem::create_directories(dev);
    if (!cls.empty()) {
      EXPECT_TRUE(writeFile(joinPath(dev, "class"), cls));
    }
    if (!vendor.empty()) {
      EXPECT_TRUE(writeFile(joinPath(dev, "vendor"), vendor));
    }
  }
};

}  // namespace

TEST(PciDisplayVendors, OnlyDisplayControllersInDeviceOrder) {
  FakePciDevices pci;
  pci.add("0000:00:00.0", "0x060000\n", "0x8086\n");  // host bridge
  pci.add("0000:00:02.0", "0x030000\n", "0x8086\n");  // Intel VGA
  pci.add("0000:01:00.0", "0x030200\n", "0x10de\n");  // NVIDIA 3D controller
  pci.add("0000:01:00.1", "0x040300\n", "0x10de\n");  // its HDMI sound
  pci.add("0000:02:00.0", "0x038000\n", "0x1002\n");  // AMD display controller
  pci.add("0000:03:00.0", "0x030000\n", "");          // no vendor file
  pci.add("0000:04:00.0", "0x03zz00\n", "0x1002\n");  // malformed class
  pci.add("0000:05:00.0", "0x030000\n", "10de\n");    // vendor without 0x
  pci.add("0000:06:00.0", "", "0x10de\n");            // no class file
  EXPECT_EQ(pciDisplayVendorIds(pci.dir), (std::vector<uint32_t>{0x8086, 0x10DE, 0x1002}));
  EXPECT_EQ(preferredGpuVendor(pciDisplayVendorIds(pci.dir)), GpuVendor::Nvidia);
}

TEST(PciDisplayVendors, MissingFolderOrNoDisplay) {
  FakePciDevices pci;
  EXPECT_TRUE(pciDisplayVendorIds(pci.dir).empty());
  EXPECT_TRUE(pciDisplayVendorIds(joinPath(pci.dir, "absent")).empty());
  pci.add("0000:00:1f.3", "0x040300\n", "0x8086\n");
  EXPECT_EQ(preferredGpuVendor(pciDisplayVendorIds(pci.dir)), GpuVendor::None);
}

}  // namespace vxshell
