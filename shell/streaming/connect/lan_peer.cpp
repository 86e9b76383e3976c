// LAN discovery as a shell runs it, without the rest of the shell: starts
// discovery, pushes the "lan-groups" payload every 5 s as one line on
// standard output ("lan-groups <json>"), and takes commands on standard
// input: "join <code> <name> <id>" announces a group, "leave" stops
// announcing; the end of the input ends the program.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "streaming/connect/lan.h"

int main() {
  using namespace vxshell;
  startLanDiscovery();
  std::uint64_t next = tickMs() + 5000;
  std::string pending;
  for (;;) {
    const std::uint64_t now = tickMs();
    if (now >= next) {
      next += 5000;
      std::printf("lan-groups %s\n", lanGroupsJson().dump().c_str());
      std::fflush(stdout);
      continue;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(next - now)) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      std::string cmd, code, name, id;
      line >> cmd >> code >> name >> id;
      if (cmd == "join") setLanAnnounce(code, name, id);
      if (cmd == "leave") clearLanAnnounce();
      std::printf("ok %s\n", cmd.c_str());
      std::fflush(stdout);
    }
  }
}
