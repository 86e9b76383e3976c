// Read access to the Windows registry for the store scanners.
//
// Keys under HKEY_LOCAL_MACHINE are opened in the 64-bit view; the 32-bit
// entries of a store are reached through paths that begin with
// "SOFTWARE\WOW6432Node", never through redirection. On Linux there is no
// registry: every key is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vxshell {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The names of the key's subkeys (UTF-8) in index order; empty when the key
// cannot be opened for reading. The enumeration ends at the first index that
// fails, so a name longer than 255 characters ends it.
std::vector<std::string> registrySubkeys(RegistryRoot root, const std::string& key);

// A REG_SZ value (UTF-8); "" when the value is missing, of another type or
// longer than 1023 characters.
std::string registryString(RegistryRoot root, const std::string& key, const std::string& value);

// A REG_DWORD value; nothing when it is missing or of another type.
std::optional<std::uint32_t> registryDword(RegistryRoot root, const std::string& key, const std::string& value);

}  // namespace vxshell
