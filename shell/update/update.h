// Installer updates: the state of an offered and a downloaded installer, the
// download, and the page's update channels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <nlohmann/json.hpp>

#include "host/channels.h"

namespace vxshell {

// The update channels of the page.
std::span<const ChannelRecord> updateChannels();

// True while an installer download started by "download-update" runs.
bool updateDownloadRunning();

// Starts one installer check on a detached thread (manual: asked for by the
// page). This build has no update feed check: nothing is offered.
void startUpdateCheck(bool manual);

// The download address of a newer installer, set by the installer check;
// empty when none is known. Any thread.
std::string pendingUpdateUrl();
void setPendingUpdateUrl(const std::string& url);

// Downloads pendingUpdateUrl into the temporary folder as
// "Varnix-Native-Update.exe" (thread body). The page hears "update-progress"
// and "update-ready", or "update-error" when the file could not be fetched or
// stored.
void downloadUpdate();

// The installer file of the last download that was stored whole; empty before
// one. Any thread.
std::string downloadedInstallerPath();

// The update notice remembered for the page while its window was hidden: the
// event and payload to push, the version for the balloon, and whether a
// restart activates the update (else an installer update is offered).
struct UpdateNotice {
  std::string channel;
  nlohmann::json payload;
  std::string version;
  bool restartCase = false;
};
// Replaces the remembered notice. Any thread.
void rememberUpdateNotice(UpdateNotice notice);
// The remembered notice; nothing when none was remembered. Any thread.
std::optional<UpdateNotice> pendingUpdateNotice();
// Pushes the remembered notice to the page once (when its payload is a
// non-empty object) and logs it. UI thread, when the window is shown or the
// update balloon is clicked.
void deliverPendingNotice();

}  // namespace vxshell
