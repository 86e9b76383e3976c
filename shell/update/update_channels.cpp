// The installer update's channels: check, download and install.
#include "update/update.h"

#include <atomic>
#include <thread>

#include "base/streamlog.h"
#include "host/channel_helpers.h"

namespace vxshell {

namespace channels {
namespace {

// Set by downloadUpdateChannel and cleared by its worker thread, hence atomic.
std::atomic<bool> g_updateDownloadRunning{false};

json checkForUpdates(const json&) {
  startUpdateCheck(true);
  return nullptr;
}

json downloadUpdateChannel(const json&) {
  if (g_updateDownloadRunning.load() || pendingUpdateUrl().empty()) return nullptr;
  // Set before the thread exists: set afterwards, it could overwrite the reset of a worker that
  // had already finished and stay true for good.
  g_updateDownloadRunning.store(true);
  try {
    std::thread([] {
      // An exception leaving a thread's function would end the process.
      try {
        downloadUpdate();
      } catch (...) {
        appendStreamLog("update: Download abgebrochen (Ausnahme)");
      }
      g_updateDownloadRunning.store(false);
    }).detach();
  } catch (...) {
    // std::thread throws when no thread can be started, and no worker would then clear the flag.
    g_updateDownloadRunning.store(false);
    throw;
  }
  return true;
}

json installUpdate(const json&) {
  const std::string path = downloadedInstallerPath();
  if (path.empty()) return false;
  // The file is verified at install time, before it is started; a refused one leaves the shell
  // running.
  if (!osCalls().verifySignedBinary(path)) {
    appendStreamLog("update: Installer verworfen - Signatur oder Herausgeber ungueltig (" + path + ")");
    return false;
  }
  osCalls().startInstaller(path);
  postShellAction(ShellAction::Quit);
  return true;
}

const ChannelRecord kChannels[] = {
    {1, "check-for-updates", none, plain<checkForUpdates>},
    {2, "download-update", none, plain<downloadUpdateChannel>},
    {3, "install-update", none, plain<installUpdate>},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> updateChannels() { return channels::kChannels; }

bool updateDownloadRunning() { return channels::g_updateDownloadRunning.load(); }

}  // namespace vxshell
