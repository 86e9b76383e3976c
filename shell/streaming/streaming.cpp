/*
 * Keeps the broadcast's shared state: a status JSON read under its mutex, and two atomics for
 * stopping and epochs.
 */
#include "streaming/streaming.h"

#include "host/events.h"

namespace vxshell {

std::mutex broadcastStatusMutex;
nlohmann::json broadcastStatus = inactiveBroadcastStatus();

bool broadcastActive() {
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  auto it = broadcastStatus.find("active");
  return it != broadcastStatus.end() && it->is_boolean() && it->get<bool>();
}

void pushBroadcastStatus() {
  nlohmann::json copy;
  {
    // The lock ends before sendToUi, so sending never holds up other status users.
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    copy = broadcastStatus;
  }
  sendToUi("broadcast-status", copy);
}
std::atomic<bool> streamStopping{false};
std::atomic<std::uint64_t> broadcastEpoch{0};


}  // namespace vxshell
