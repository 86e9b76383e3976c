// Valve's text format (KeyValues), as the Steam client writes its library
// list, app manifests and, on Linux, its registry file.
//
// The text is a sequence of pairs: a key (quoted or bare) followed by either a
// value (quoted or bare) or a block in braces holding more pairs. Quoted
// strings use backslash escapes: \" \\ \n \t. "//" starts a comment that runs
// to the end of the line; a bracketed condition after a pair ("[$WIN32]") is
// skipped. Parsing never fails: a broken text yields the pairs read up to the
// fault, and blocks nest at most kVdfMaxDepth deep (deeper ones are dropped).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

struct VdfNode {
  std::string key;
  std::string value;              // escapes undone; empty for a block
  bool block = false;
  std::vector<VdfNode> children;  // the pairs of a block, in text order
};

inline constexpr int kVdfMaxDepth = 32;

std::vector<VdfNode> parseVdf(std::string_view text);

// The first non-empty string value, in text order at any depth, of a key
// (ASCII case ignored); "" when there is none.
std::string vdfValue(std::string_view text, std::string_view key);

// The same over parsed nodes; nullptr when there is none.
const VdfNode* vdfFirstValue(const std::vector<VdfNode>& nodes, std::string_view key);

// The library folders of Steam's library list: for every numbered entry of the
// outer block, the "path" of its block, or its value where the entry is a plain
// string (the older form of the file). In file order, escapes undone.
std::vector<std::string> vdfLibraryPaths(std::string_view text);

// The child of a block by key (ASCII case ignored), or nullptr.
const VdfNode* vdfChild(const std::vector<VdfNode>& nodes, std::string_view key);
// Follows a path of keys from the top level; nullptr when a step is missing.
const VdfNode* vdfFind(const std::vector<VdfNode>& nodes, const std::vector<std::string_view>& path);

// True when a and b are equal with ASCII letters compared case-insensitively.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);

}  // namespace vxshell
