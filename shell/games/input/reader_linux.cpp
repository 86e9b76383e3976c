// hidraw: every /dev/hidraw node whose report descriptor has a joystick, game
// pad or multi-axis collection is read with poll; a read that fails with
// ENODEV (or a hang-up) is the device's removal. New nodes are looked for
// once a second.
#include "games/input/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/clock.h"

namespace vxshell {

using nlohmann::json;

namespace {

int wakeFd() {
  // Created on first use and shared by the waking and the reading side. Non-blocking, so that the
  // drain loop in runReader ends when the counter is empty.
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

std::vector<std::string> hidrawNodes() {
  std::vector<std::string> out;
  if (DIR* dir = opendir("/dev")) {
    while (dirent* e = readdir(dir))
      if (std::strncmp(e->d_name, "hidraw", 6) == 0) out.push_back(std::string("/dev/") + e->d_name);
    closedir(dir);
  }
  // readdir gives no fixed order. The sort is by text, so hidraw10 comes before hidraw2.
  std::sort(out.begin(), out.end());
  return out;
}

std::string hex4(unsigned v) {
  char buf[8];
  // The mask matters because hidraw holds the ids as signed 16-bit numbers: 0x8001 arrives here as
  // 0xFFFF8001 and must print as 8001, which also keeps the text within the buffer.
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

// The node's device with its description; false for a node that is no game
// controller or cannot be read.
bool describe(int fd, const std::string& path, HidDevice& out, std::uint16_t& usage) {
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
  hidraw_report_descriptor desc{};
  // The kernel reads the wanted length from this field, so it must be set before the descriptor is
  // fetched.
  desc.size = static_cast<__u32>(size);
  if (ioctl(fd, HIDIOCGRDESC, &desc) < 0) return false;
  auto parsed = parseReportDescriptor(std::span<const std::uint8_t>(desc.value, desc.size));
  if (!parsed || !isGameController(*parsed)) return false;
  hidraw_devinfo info{};
  if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return false;
  // Zeroed and filled to one byte less than its size, so the name always ends in a zero; a failed
  // query leaves it empty and the ids serve as the name.
  char name[256] = {};
  if (ioctl(fd, HIDIOCGRAWNAME(sizeof name - 1), name) < 0) name[0] = 0;
  out.path = path;
  out.vid = hex4(static_cast<unsigned>(info.vendor));
  out.pid = hex4(static_cast<unsigned>(info.product));
  out.name = name[0] ? name : "HID " + out.vid + ":" + out.pid;
  usage = 0;
  // The first joystick (4), game pad (5) or multi-axis (8) collection gives the usage; with none
  // of them it stays 0.
  for (const auto& [p, u] : parsed->collections)
    if (p == 1 && (u == 4 || u == 5 || u == 8)) {
      usage = u;
      break;
    }
  // Moved last, since the loop above still reads the collections.
  out.caps = std::move(*parsed);
  return true;
}

struct OpenDevice {
  int fd = -1;
  HidDevice device;
};

}  // namespace

namespace reader_os {

json listDevices() {
  json list = json::array();
  for (const std::string& path : hidrawNodes()) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    HidDevice d;
    std::uint16_t usage = 0;
    if (describe(fd, path, d, usage)) list.push_back({{"vid", d.vid}, {"pid", d.pid}, {"name", d.name}, {"usage", usage}});
    close(fd);
  }
  return list;
}

void wakeReader() {
  const std::uint64_t one = 1;
  // The count stays in the eventfd until it is read, so a wake sent before the reader reaches poll
  // is not lost. The result can be ignored: a full counter is already readable.
  if (write(wakeFd(), &one, sizeof one) < 0) {
  }
}

void runReader(const std::atomic<bool>& running) {
  std::map<std::string, OpenDevice> open;  // by path
  std::vector<std::uint8_t> buffer(16384);  // the largest report hidraw hands out
  std::uint64_t nextScan = 0, nextTick = tickMs() + 100;
  // The removal needs the device's ids and path, so it runs before the entry is erased.
  auto remove = [&](std::map<std::string, OpenDevice>::iterator it) {
    handleHidRemoval(it->second.device);
    close(it->second.fd);
    return open.erase(it);
  };
  while (running.load()) {
    const std::uint64_t now = tickMs();
    // nextScan starts at 0, so the first round scans at once. Nodes already open are skipped; one
    // that fails to open or is turned down by describe is tried again at the next scan.
    if (now >= nextScan) {
      nextScan = now + 1000;
      for (const std::string& path : hidrawNodes()) {
        if (open.count(path)) continue;
        // The local map named open hides the system call, hence the global scope mark.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        OpenDevice o;
        std::uint16_t usage = 0;
        if (!describe(fd, path, o.device, usage)) {
          close(fd);
          continue;
        }
        o.fd = fd;
        open.emplace(path, std::move(o));
      }
    }
    if (now >= nextTick) {
      nextTick = now + 100;
      inputReaderTick();
    }
    // Rebuilt each round because devices come and go. Entry 0 is the wake descriptor, so device i
    // of fds belongs to paths[i - 1].
    std::vector<pollfd> fds;
    std::vector<std::string> paths;
    fds.push_back({wakeFd(), POLLIN, 0});
    for (const auto& [path, o] : open) {
      fds.push_back({o.fd, POLLIN, 0});
      paths.push_back(path);
    }
    // Sleeps no longer than to the next tick: with now at 1040 and nextTick at 1100 it waits 60
    // ms.
    const int wait = static_cast<int>(std::min<std::uint64_t>(nextTick > now ? nextTick - now : 0, 100));
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      while (read(wakeFd(), &v, sizeof v) > 0) {
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = open.find(paths[i - 1]);
      if (it == open.end()) continue;
      // Each read hands out one report, so the loop empties the queue until EAGAIN and the tables
      // end at the newest state.
      for (;;) {
        const ssize_t n = read(it->second.fd, buffer.data(), buffer.size());
        if (n > 0) {
          handleHidReport(it->second.device, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        remove(it);  // ENODEV, a hang-up or end of file: the device is gone
        break;
      }
    }
  }
  for (auto it = open.begin(); it != open.end();) {
    close(it->second.fd);
    it = open.erase(it);
  }
}

}  // namespace reader_os

}  // namespace vxshell
