#include "streaming/reach/watchlink.h"

#include "streaming/admission/doorman.h"
#include "streaming/connect/group.h"

namespace vxshell {

std::mutex watchLinkMutex;
std::string watchLinkCode;

namespace {
std::mutex copyLinkMutex;
std::string copyLinkOrigin;  // under copyLinkMutex
}  // namespace

void registerWatchLink() {}
std::string currentWatchLink() { return groupLink(); }
void endWatchLink() { endViewerKey(); }
void refreshWatchLinkThread(std::string) {}
void leaveWatchLinkThread(std::string) {}
std::string streamPageUrl() { return {}; }
std::string streamPageUrlOf(std::string_view url) { return std::string(url); }

void setPendingCopyLink(const std::string& origin) {
  std::lock_guard<std::mutex> lock(copyLinkMutex);
  copyLinkOrigin = origin;
}

std::string pendingCopyLink() {
  std::lock_guard<std::mutex> lock(copyLinkMutex);
  return copyLinkOrigin;
}

void deliverCopyLink() {}

}  // namespace vxshell
