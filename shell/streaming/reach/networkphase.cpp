#include "streaming/reach/networkphase.h"

#include "streaming/streaming.h"

namespace vxshell {

void streamNetworkPhase(std::vector<std::string>) {
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    // A stop (or a newer start that already ended its phase) wins.
    auto active = broadcastStatus.find("active");
    if (active == broadcastStatus.end() || !active->is_boolean() || !active->get<bool>()) return;
    broadcastStatus["opening"] = false;
  }
  pushBroadcastStatus();
  deliverCopyLink();
}

void watchPublicAddress() {}

void releaseStreamPorts() {}

bool mapLiveStreamPort(int, const std::string&) { return false; }

}  // namespace vxshell
