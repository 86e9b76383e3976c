// Helpers of the icon tests: the fixture files, and PNG files read back by the
// platform's own decoder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fileutil.h"
#include "games/media/media.h"

namespace vxshell::testutil {

// A file of the icon fixture (testdata/icon_exe.py), whose folder the tests
// get in VARNIX_ICON_FIXTURE.
inline std::string iconFixture(const std::string& name) {
  const char* dir = std::getenv("VARNIX_ICON_FIXTURE");
  return dir ? joinPath(dir, name) : name;
}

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
