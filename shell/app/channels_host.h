// Connects the page channels to the shell: the table of every subsystem's
// records.
#pragma once

#include <span>

#include "host/channels.h"

namespace vxshell {

// The shell core's own channels (settings, restart, hotkeys, data files,
// pickers, caption buttons, web addresses).
std::span<const ChannelRecord> shellChannels();

// Installs the channel table: the records of the shell core and of every
// subsystem. UI thread, before the page runs; tests may call it again.
bool installShellChannels();

}  // namespace vxshell
