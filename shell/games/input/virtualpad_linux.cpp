// The virtual pad through uinput: a USB device with the identity, axes and
// buttons of an Xbox 360 pad, as the kernel's own pad driver presents one.
#include "games/input/virtualpad.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/gamepad.h"
#include "base/gamepad_evdev.h"
#include "base/streamlog.h"

namespace vxshell {

namespace {

// Creates a kernel input device that looks like an Xbox 360 pad and turns each pad report into
// evdev events. The open descriptor fd_ is the whole connection: plug opens it, declares the
// controls and creates the device, update writes to it, and unplug destroys the device and closes
// it. With no descriptor open, update and unplug do nothing, so the destructor may call unplug in
// any state. Axes go out with each report, but buttons just when they changed, for which the last
// sent button word is kept.
constexpr const char* kUinput = "/dev/uinput";

class UinputPad final : public VirtualPadDriver {
 public:
  ~UinputPad() override { unplug(); }

  // Asks for write access and not mere existence, since plug has to open the node for writing.
  bool installed() override { return access(kUinput, W_OK) == 0; }

  // uinput has no bus connection of its own: the device node is the bus.
  bool connect() override { return installed(); }

  bool plug(int& userIndex) override {
    userIndex = -1;
    fd_ = open(kUinput, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    // Event types, keys and axes must be declared before UI_DEV_CREATE, because the kernel fixes a
    // device's abilities when it is created.
    bool ok = ioctl(fd_, UI_SET_EVBIT, EV_KEY) >= 0 && ioctl(fd_, UI_SET_EVBIT, EV_ABS) >= 0 &&
              ioctl(fd_, UI_SET_EVBIT, EV_SYN) >= 0;
    // The d-pad is left out of the keys because it is reported through the two hat axes.
    for (const EvdevPadButton& b : evdevPadButtons())
      if (b.code != BTN_DPAD_UP && b.code != BTN_DPAD_DOWN && b.code != BTN_DPAD_LEFT && b.code != BTN_DPAD_RIGHT)
        ok = ok && ioctl(fd_, UI_SET_KEYBIT, b.code) >= 0;
    ok = ok && ioctl(fd_, UI_SET_KEYBIT, BTN_MODE) >= 0;
    // Once a step has failed, ok stays false and the later axes are skipped, so errno still
    // belongs to the failed call when it is logged.
    auto axis = [&](int code, int lo, int hi, int fuzz, int flat) {
      if (!ok || ioctl(fd_, UI_SET_ABSBIT, code) < 0) {
        ok = false;
        return;
      }
      uinput_abs_setup s{};
      s.code = static_cast<__u16>(code);
      s.absinfo.minimum = lo;
      s.absinfo.maximum = hi;
      s.absinfo.fuzz = fuzz;
      s.absinfo.flat = flat;
      ok = ioctl(fd_, UI_ABS_SETUP, &s) >= 0;
    };
    for (int code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) axis(code, -32768, 32767, 16, 128);
    axis(ABS_Z, 0, 255, 0, 0);
    axis(ABS_RZ, 0, 255, 0, 0);
    axis(ABS_HAT0X, -1, 1, 0, 0);
    axis(ABS_HAT0Y, -1, 1, 0, 0);
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x045E;
    setup.id.product = 0x028E;
    setup.id.version = 0x0110;
    std::strncpy(setup.name, "Varnix virtual Xbox 360 pad", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ioctl(fd_, UI_DEV_SETUP, &setup) >= 0 && ioctl(fd_, UI_DEV_CREATE) >= 0;
    if (!ok) {
      // The error text is taken before close, which could overwrite errno.
      appendStreamLog(std::string("input-bridge: uinput-Geraet nicht angelegt: ") + std::strerror(errno));
      close(fd_);
      fd_ = -1;
      return false;
    }
    userIndex = findSlot();
    return true;
  }

  void update(const PadReport& r) override {
    if (fd_ < 0) return;
    // The axes, the guide button and the closing event take 10 of the 32 places, which leaves 22
    // for the buttons of the table.
    input_event events[32] = {};
    int n = 0;
    auto put = [&](int type, int code, int value) {
      events[n].type = static_cast<__u16>(type);
      events[n].code = static_cast<__u16>(code);
      events[n].value = value;
      ++n;
    };
    // Y grows downwards in evdev, upwards in the pad report.
    put(EV_ABS, ABS_X, r.thumbLX);
    // The extra -1 keeps the mirrored value in 16 bits: -32768 becomes 32767 and 32767 becomes
    // -32768. A centred stick is sent as -1, well inside the flat zone of 128.
    put(EV_ABS, ABS_Y, -r.thumbLY - 1);
    put(EV_ABS, ABS_RX, r.thumbRX);
    put(EV_ABS, ABS_RY, -r.thumbRY - 1);
    put(EV_ABS, ABS_Z, r.leftTrigger);
    put(EV_ABS, ABS_RZ, r.rightTrigger);
    // A hat axis has one value, so right wins if left and right are both set, and below down wins
    // over up.
    put(EV_ABS, ABS_HAT0X, (r.buttons & 0x0008) ? 1 : (r.buttons & 0x0004) ? -1 : 0);
    put(EV_ABS, ABS_HAT0Y, (r.buttons & 0x0002) ? 1 : (r.buttons & 0x0001) ? -1 : 0);
    if (r.buttons != lastButtons_ || !sentButtons_) {
      for (const EvdevPadButton& b : evdevPadButtons()) {
        if (b.bit & 0x000F) continue;  // the d-pad goes as the hat
        // The exclusive or leaves the changed bits: from 0x1000 to 0x3000 just 0x2000 is sent. The
        // first report after plugging in sends all buttons, so that the device starts from a known
        // state.
        if (((r.buttons ^ lastButtons_) & b.bit) || !sentButtons_) put(EV_KEY, b.code, (r.buttons & b.bit) ? 1 : 0);
      }
      if (((r.buttons ^ lastButtons_) & 0x0400) || !sentButtons_) put(EV_KEY, BTN_MODE, (r.buttons & 0x0400) ? 1 : 0);
      lastButtons_ = r.buttons;
      sentButtons_ = true;
    }
    // Readers take the events up to this mark as one state, so it has to come last.
    put(EV_SYN, SYN_REPORT, 0);
    if (write(fd_, events, sizeof(input_event) * static_cast<std::size_t>(n)) < 0) {
    }
  }

  void unplug() override {
    if (fd_ < 0) return;
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
    fd_ = -1;
    // A pad plugged in again is a new device, so its first report must send all buttons once more.
    sentButtons_ = false;
    lastButtons_ = 0;
  }

  void disconnect() override {}

 private:
  // The pad's event node, once udev made it, as the pad reader's slot.
  int findSlot() {
    char sysname[64] = {};
    if (ioctl(fd_, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) return -1;
    const std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    // The event node appears some time after the device is created, so this looks up to 20 times,
    // 10 ms apart, about 200 ms in all. The pad still works without a slot; the caller then gets
    // -1.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (DIR* d = opendir(dir.c_str())) {
        std::string node;
        while (dirent* e = readdir(d))
          if (std::strncmp(e->d_name, "event", 5) == 0) node = std::string("/dev/input/") + e->d_name;
        closedir(d);
        // The node can exist before its access rights are set, so it counts as found once it is
        // readable.
        if (!node.empty() && access(node.c_str(), R_OK) == 0) return padSlotOfDevice(node);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int fd_ = -1;
  std::uint16_t lastButtons_ = 0;
  bool sentButtons_ = false;
};

}  // namespace

std::unique_ptr<VirtualPadDriver> systemVirtualPadDriver() { return std::make_unique<UinputPad>(); }

}  // namespace vxshell
