// The player's input profiles: input-profiles.json in the data folder, written
// whole by the page, and one profile at a time parsed into an InputMapping.
#pragma once

#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "games/input/mapping.h"

namespace vxshell {

using InputProfiles = nlohmann::json;

// input-profiles.json of the data folder.
std::string inputProfilesPath();
// The file's object, read afresh on each call; a missing, empty, broken or
// non-object file gives {"profiles": {}, "gameLinks": {}, "defaultProfile": null}.
InputProfiles loadInputProfiles();
// Stores the page's object whole (indent 2, UTF-8 unescaped); false when the
// file could not be written.
bool saveInputProfiles(const nlohmann::json& profiles);
// A profile as the mapping applies it. Nothing for a profile that is no object
// or has a key of the wrong JSON type; entries naming no control or usage 0
// are dropped.
std::optional<InputMapping> parseInputProfile(const nlohmann::json& profile);
// The profile linked to the game path (exact, byte for byte), or null.
nlohmann::json linkedProfileFor(const std::string& gamePath);

}  // namespace vxshell
