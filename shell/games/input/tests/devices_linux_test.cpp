// The real devices: hidraw game controllers and the uinput pad read back
// through the evdev pad reader. Skipped where the machine has neither.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/gamepad.h"
#include "games/input/reader.h"
#include "games/input/virtualpad.h"

namespace vxshell {
namespace {

TEST(InputDevices, HidrawControllersAreListed) {
  // When nothing matches, the shell passes the pattern to ls unchanged and ls fails, which leads
  // to the skip.
  if (access("/dev", R_OK) != 0 || system("ls /dev/hidraw* >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no /dev/hidraw device on this machine";
  const nlohmann::json list = listHidDevices();
  // An empty list passes too, since hidraw nodes may belong to devices that are not game
  // controllers.
  for (const auto& d : list) {
    EXPECT_EQ(d["vid"].get<std::string>().size(), 4u);
    EXPECT_EQ(d["pid"].get<std::string>().size(), 4u);
    EXPECT_FALSE(d["name"].get<std::string>().empty());
  }
}

TEST(InputDevices, UinputPadIsReadBackAsAPadSlot) {
  auto pad = systemVirtualPadDriver();
  if (!pad->installed()) GTEST_SKIP() << "no writable /dev/uinput on this machine (kernel without uinput)";
  ASSERT_TRUE(pad->connect());
  int slot = -1;
  ASSERT_TRUE(pad->plug(slot));
  // plug can succeed and still leave the slot at -1, so the number is checked before it is used
  // for reading.
  ASSERT_GE(slot, 0) << "the pad's event node was not found among the pads";
  const PadReport report{.buttons = 0x1000 | 0x0008, .leftTrigger = 10, .rightTrigger = 255, .thumbLX = -32767,
                         .thumbLY = 12345, .thumbRX = 1, .thumbRY = -1};
  pad->update(report);
  // The report travels through the kernel to the event node. An immediate read could still see the
  // state before the update.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PadState back;
  ASSERT_TRUE(readXInputSlot(slot, back));
  EXPECT_EQ(back.buttons, report.buttons);
  EXPECT_EQ(back.leftTrigger, 10);
  EXPECT_EQ(back.rightTrigger, 255);
  EXPECT_EQ(back.thumbLX, -32767);
  // The Y axis comes back with its sign, so a flip made when writing to the kernel has to be
  // undone when reading.
  EXPECT_EQ(back.thumbLY, 12345);
  EXPECT_EQ(back.thumbRY, -1);
  pad->unplug();
  pad->disconnect();
}

}  // namespace
}  // namespace vxshell
