// Test helper: the line check that every answer passes, whatever the offer
// held.
#pragma once

#include <string>

namespace vxrtc::testing {

// True when the text has no control byte (below 0x20, or DEL) other than the
// CR LF pairs that end its lines, and ends with one.
inline bool onlyCrlfControls(const std::string& sdp) {
  for (size_t i = 0; i < sdp.size(); ++i) {
    auto b = static_cast<unsigned char>(sdp[i]);
    if (b == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7f) return false;
  }
  return sdp.size() >= 2 && sdp.compare(sdp.size() - 2, 2, "\r\n") == 0;
}

}  // namespace vxrtc::testing
