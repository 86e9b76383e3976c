// The router help's choice of guide for names of the gateway client's
// longest (128 bytes): a usual name, one that matches nothing, and texts
// that keep the patterns' alternatives busy at every position. Median and
// p99 of 2,000 calls each, in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "streaming/reach/routerhelp.h"

namespace {

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

void measure(const char* what, const std::string& name) {
  std::vector<double> us;
  volatile std::size_t sink = 0;
  for (int i = 0; i < 2000; ++i) {
    auto t = std::chrono::steady_clock::now();
    sink = sink + vxshell::routerHelp(name, 8787, 8189).steps.size();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%-44s %4zu bytes  median %7.1f us  p99 %7.1f us\n", what, name.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

}  // namespace

int main() {
  vxshell::routerHelp("", 8787, 8189);  // the patterns compiled once
  measure("FRITZ!Box 7590 (first family)", "FRITZ!Box 7590");
  measure("BGW320 (last family)", "BGW320-505");
  measure("unknown name", repeated("Heimrouter ", 128));
  measure("'1 1 ' (FRITZ!Box alternatives)", repeated("1 1 ", 128));
  measure("'bt sky virgin super ' (hub alternatives)", repeated("bt sky virgin super ", 128));
  measure("'arris.' (AT&T alternative)", repeated("arris.", 128));
  measure("'o2o2' (word boundaries)", repeated("o2o2", 128));
  measure("bytes 0x80-0xff", repeated("\x80\x9f\xc3\xa4\xff", 128));
  return 0;
}
