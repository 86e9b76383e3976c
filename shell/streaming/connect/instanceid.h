// This shell's member id: 12 lower-case hexadecimal digits, made on first use
// and kept in the settings ("groupMemberId") for good. It names the shell in
// groups, in its own LAN announcements and in the viewer server's identity
// answer.
#pragma once

#include <string>

namespace vxshell {

// The stored id; on first use 6 random bytes are made and stored. Concurrent
// first calls store and return one id. Empty only when the system gives no
// random bytes. When the settings cannot be written the id made stays the
// same for the rest of the process.
std::string groupMemberId();
// The id the viewer server's identity answer reports (the member id).
std::string instanceId();

}  // namespace vxshell
