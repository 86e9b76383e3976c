// The installer update: what is offered, the download, what was downloaded.
#include "update/update.h"

#include <mutex>
#include <utility>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/streamlog.h"
#include "host/events.h"

namespace vxshell {

namespace {
std::mutex g_stateMutex;
std::string g_pendingUrl;
std::string g_downloadedPath;

constexpr int kDownloadTimeoutMs = 180000;
// The installer is held in memory whole before it is written; an answer
// beyond this is no installer of ours and is not read to the end.
constexpr std::size_t kMaxInstallerBytes = std::size_t{512} << 20;

std::mutex g_noticeMutex;
std::optional<UpdateNotice> g_notice;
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
  const HttpResult r = httpGet(pendingUpdateUrl(), "", kDownloadTimeoutMs, kMaxInstallerBytes);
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

void rememberUpdateNotice(UpdateNotice notice) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notice = std::move(notice);
}

std::optional<UpdateNotice> pendingUpdateNotice() {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  return g_notice;
}

void deliverPendingNotice() {
  std::string channel;
  nlohmann::json payload;
  {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (!g_notice || !g_notice->payload.is_object() || g_notice->payload.empty()) return;
    channel = g_notice->channel;
    payload = std::exchange(g_notice->payload, nullptr);
  }
  sendToUi(channel, payload);
  appendStreamLog("update: gemerkte Meldung (" + channel + ") beim Fenster-Oeffnen zugestellt");
}

}  // namespace vxshell
