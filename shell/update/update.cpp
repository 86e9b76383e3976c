// The installer update: what is offered, the download, what was downloaded.
#include "update/update.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/httpclient.h"
#include "host/events.h"

namespace {
std::mutex g_stateMutex;
std::string g_pendingUrl;
std::string g_downloadedPath;

constexpr int kDownloadTimeoutMs = 180000;
}  // namespace

void startUpdateCheck(bool) {}

std::string pendingUpdateUrl() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_pendingUrl;
}

void setPendingUpdateUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_pendingUrl = url;
}

std::string downloadedInstallerPath() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_downloadedPath;
}

void downloadUpdate() {
  const HttpResult r = httpGet(pendingUpdateUrl(), "", kDownloadTimeoutMs);
  if (r.status == 200 && !r.body.empty()) {
    const std::string path = tempPath("Varnix-Native-Update.exe");
    if (writeFile(path, r.body)) {
      {
        // Only a file that was stored whole may be installed.
        std::lock_guard<std::mutex> lock(g_stateMutex);
        g_downloadedPath = path;
      }
      sendToUi("update-progress", {{"percent", 100}});
      sendToUi("update-ready", {{"version", ""}});
      return;
    }
  }
  sendToUi("update-error", {{"message", "Download fehlgeschlagen"}});
}
