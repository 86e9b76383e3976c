// The channels of the input bridge page.
#pragma once

#include <span>

#include "host/channels.h"

namespace vxshell {

std::span<const ChannelRecord> inputBridgeChannels();

}  // namespace vxshell
