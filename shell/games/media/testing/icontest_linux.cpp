/*
 * Decodes a PNG from memory with gdk-pixbuf and copies the pixels into packed RGBA rows. The bytes
 * go through a loader that must be closed before its result counts as complete, and the copy is
 * made while the loader still owns the pixbuf.
 */
#include "games/media/testing/icontest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vxshell::testutil {

std::optional<RgbaImage> readPng(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closed even after a failed write, as a loader must be before its last reference goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // A borrowed pointer: it is not released here and ends with the loader.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> out;
  if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    RgbaImage img;
    img.width = gdk_pixbuf_get_width(pixbuf);
    img.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        // Rows may be padded, so they are found by stride, not by width * channels.
        const guchar* p = px + y * stride + x * channels;
        img.rgba.append({static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2]),
                         static_cast<char>(channels == 4 ? p[3] : 255)});
      }
    out = std::move(img);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace vxshell::testutil
