// A program that stands in for a game in the launch tests. It runs under the
// game's file name and, as the environment asks:
//   VARNIX_STANDIN_RECORD  file that receives its folder and its arguments, one per line
//   VARNIX_STANDIN_SECONDS how long it runs (default 30)
//   VARNIX_STANDIN_WINDOW  "1": shows a 640x480 top-level window while it runs,
//                          without taking the foreground itself
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "games/launch/standin/standin_window.h"

int main(int argc, char** argv) {
  if (const char* record = std::getenv("VARNIX_STANDIN_RECORD")) {
    if (std::FILE* f = std::fopen(record, "wb")) {
      const std::u8string folder = std::filesystem::current_path().u8string();
      std::fprintf(f, "%s\n", reinterpret_cast<const char*>(folder.c_str()));
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  const char* seconds = std::getenv("VARNIX_STANDIN_SECONDS");
  const int runFor = seconds ? std::atoi(seconds) : 30;
  const char* window = std::getenv("VARNIX_STANDIN_WINDOW");
  if (window && std::string(window) == "1") return vxshell::standin::showWindowFor(runFor);
  std::this_thread::sleep_for(std::chrono::seconds(runFor));
  return 0;
}
