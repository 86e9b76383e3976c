/*
 * Looks for the member id in the settings, then in process memory, and makes one only when both
 * are empty, with one mutex held across the whole sequence.
 */
#include "streaming/connect/instanceid.h"

#include <mutex>

#include "base/crypto/crypto.h"
#include "base/settings.h"

namespace vxshell {

namespace {
std::mutex memberIdMutex;
std::string unsavedMemberId;  // under memberIdMutex: made but not stored
}  // namespace

std::string groupMemberId() {
  std::lock_guard<std::mutex> lock(memberIdMutex);
  std::string id = settingValue(loadSettings(), "groupMemberId", "");
  if (!id.empty()) return id;
  if (!unsavedMemberId.empty()) {
    id = unsavedMemberId;
  } else {
    id = randomHex(6);
    if (id.empty()) return id;
  }
  bool stored = updateSettings([&](AppSettings& s) { s["groupMemberId"] = id; });
  // After a failed write the next call finds the id here and tries to store it again.
  unsavedMemberId = stored ? std::string() : id;
  return id;
}

std::string instanceId() { return groupMemberId(); }

}  // namespace vxshell
