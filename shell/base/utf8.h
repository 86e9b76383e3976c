// UTF-8 text helpers that need nothing of the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vxshell {

// The longest start of `text` of at most maxBytes bytes that ends on a
// character boundary: a multi-byte character that the limit would split is
// left out whole.
std::string utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace vxshell
