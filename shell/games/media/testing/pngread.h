// Test helper: a PNG file read back by the platform's own decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "games/media/media.h"

namespace vxshell::testutil {

struct RgbaImage {
  int width = 0, height = 0;
  std::string rgba;  // rows top-down, 4 bytes per pixel, not premultiplied
};

// gdk-pixbuf on Linux, GDI+ on Windows; nothing when the decoder refuses it.
std::optional<RgbaImage> readPng(std::string_view png);

// The PNG file of a "data:image/png;base64,..." URL; "" for any other text.
inline std::string pngOfDataUrl(std::string_view url) {
  if (url.substr(0, 22) != "data:image/png;base64,") return {};
  auto image = decodeImageDataUrl(url);
  return image ? image->bytes : std::string();
}

}  // namespace vxshell::testutil
