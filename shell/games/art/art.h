// Cover art and the page's image search (shell/games/art).
#pragma once

#include <span>

#include "host/channels.h"

namespace vxshell {

// "fetch-cover", "fetch-hero", "fetch-image-url", "search-steam",
// "search-msstore" and "search-sgdb": each runs on a worker thread.
std::span<const ChannelRecord> artChannels();

}  // namespace vxshell
