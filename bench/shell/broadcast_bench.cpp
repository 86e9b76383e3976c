// The broadcast's start latency: from startBroadcast to its return, when the
// relay is ready, the viewer server listens on 8787 and the capture program
// has been launched (20 runs; p50 and p95), with the real relay and the
// capture stand-in on its test source. Each run is checked by a request to
// 8787 and followed by a stop. Binds the fixed ports: run it in a network
// namespace of its own (bench/shell/viewer_bench.sh does).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/settings.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "net/socket.h"
#include "streaming/broadcast.h"

namespace vxshell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace vxshell

using namespace vxshell;

int main() {
  initUiThread();
  const fs::path dir = fs::temp_directory_path() / "varnix-broadcast-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_symlink(VARNIX_RELAY_EXE, dir / "bin" / "varnix-media-relay");
  fs::create_symlink(VARNIX_CAPTURE_NATIVE, dir / "bin" / "varnix-capture-native");
  appDir = dir.string();
  setenv("VARNIX_CAPTURE_SOURCE", "test", 1);
  updateSettings([](AppSettings& s) { s = {{"streamQuality", "720p"}, {"streamFps", 30}, {"streamCodec", "h264"}}; });

  std::vector<double> ms;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    const nlohmann::json status = startBroadcast();
    const auto t1 = Clock::now();
    vxnet::Socket probe = vxnet::tcpConnect(vxnet::SockAddr::loopbackV4(kViewerPort), 1000);
    if (!status.value("active", false) || probe == vxnet::kInvalidSocket) {
      std::fprintf(stderr, "broadcast_bench: run %d did not start: %s\n", run, status.dump().c_str());
      return 1;
    }
    vxnet::closeSocket(probe);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    stopBroadcast();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("broadcast start (relay ready, viewer server listening, capture launched), 20 runs\n");
  std::printf("  p50 %.1f ms  p95 %.1f ms  min %.1f ms  max %.1f ms\n", ms[ms.size() / 2],
              ms[static_cast<std::size_t>(0.95 * static_cast<double>(ms.size() - 1))], ms.front(), ms.back());
  fs::remove_all(dir);
  return 0;
}
