/*
 * Decodes a PNG from memory with GDI+ and copies the pixels into packed RGBA rows. GDI+ is started
 * and shut down within each call, and the stream and bitmap live between the two.
 */
#include "games/media/testing/icontest.h"

#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <gdiplus.h>

namespace vxshell::testutil {

std::optional<RgbaImage> readPng(std::string_view png) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return std::nullopt;
  std::optional<RgbaImage> out;
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(png.data()), static_cast<UINT>(png.size()));
  if (stream) {
    // Scoped to this block so that it is destroyed before GdiplusShutdown, after which no GDI+
    // object may be used.
    Gdiplus::Bitmap bitmap(stream);
    if (bitmap.GetLastStatus() == Gdiplus::Ok) {
      RgbaImage img;
      img.width = static_cast<int>(bitmap.GetWidth());
      img.height = static_cast<int>(bitmap.GetHeight());
      Gdiplus::Rect all(0, 0, img.width, img.height);
      Gdiplus::BitmapData data{};
      // Asking for 32bppARGB makes GDI+ convert other pixel formats, with alpha not premultiplied.
      if (bitmap.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
        for (int y = 0; y < img.height; ++y) {
          // Stride is in bytes, hence the byte pointer.
          const auto* row = static_cast<const unsigned char*>(data.Scan0) + y * data.Stride;
          for (int x = 0; x < img.width; ++x) {
            const unsigned char* p = row + x * 4;  // B, G, R, A
            img.rgba.append({static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]),
                             static_cast<char>(p[3])});
          }
        }
        bitmap.UnlockBits(&data);
        out = std::move(img);
      }
    }
    stream->Release();
  }
  Gdiplus::GdiplusShutdown(token);
  return out;
}

}  // namespace vxshell::testutil
