// Installer updates as the page reaches them.
#pragma once

#include <span>

#include "host/channels.h"

// The update channels of the page.
std::span<const ChannelRecord> updateChannels();

// True while an installer download started by "download-update" runs.
bool updateDownloadRunning();
