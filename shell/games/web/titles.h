// Game titles as the store searches compare them: a cleaned title for search
// terms and comparisons, and the test whether two titles name the same game.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vxshell {

// The title with "™", "®" and "©" turned into blanks, a trailing
// "<blank> Deluxe|Ultimate|Gold|GOTY|Definitive|Complete|Standard|Premium|
// Legendary|Anniversary <blank> Edition" (any letter case) and then a trailing
// "<blank> Edition" removed, runs of blanks, tabs and line breaks made one
// blank, and the ends trimmed. Letter case and all other characters stay.
std::string normalizeTitle(std::string_view title);

// True when the titles' keys (titleKey: ASCII letters and digits, lower case)
// are equal, or when both have at least 4 characters and the shorter key lies
// inside the longer one and is at least 0.7 of its length. Empty keys never
// match. Symmetric; the caller normalises both titles first.
bool titlesMatch(std::string_view a, std::string_view b);

}  // namespace vxshell
