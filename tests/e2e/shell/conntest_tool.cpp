// Runs the connectivity test once and prints its result as one JSON line:
// {"result": ..., "ms": its time}. With "live" it runs as while a broadcast
// is live.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "streaming/reach/conntest.h"
#include "streaming/streaming.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "live") == 0) {
    std::lock_guard<std::mutex> lock(vxshell::broadcastStatusMutex);
    vxshell::broadcastStatus["active"] = true;
  }
  auto start = std::chrono::steady_clock::now();
  nlohmann::json result = vxshell::runConnectivityTest();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json out{{"result", result}, {"ms", ms}};
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
