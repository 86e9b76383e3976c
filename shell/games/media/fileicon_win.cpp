/*
 * Asks the shell for a file's icon, reads its bitmaps into 32-bit pixels, encodes these as a PNG
 * in memory and returns it as a data URL. The transparency comes from the icon's own alpha or,
 * when it has none, from its mask. A stage reports failure with false or an empty string, and the
 * icon, bitmaps, COM and GDI+ are still released then.
 */
#include "games/media/fileicon.h"

#include <windows.h>
#include <objidl.h>
#include <shellapi.h>
#include <gdiplus.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/fileutil.h"

namespace vxshell {

namespace {

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // rows top-down, 0xAARRGGBB
};

// 32-bit rows of a bitmap, top row first.
bool bitmapRows(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint32_t>& out) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  // A negative height asks for top-down rows; a positive one would deliver the bottom row first
  // and turn the picture upside down.
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out.assign(std::size_t(width) * height, 0);
  // GetDIBits returns the number of rows it copied, so a partial copy counts as failure.
  return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &bi, DIB_RGB_COLORS) == height;
}

// The icon's pixels with their transparency: the alpha channel of a 32-bit
// icon, else the icon's mask (a set mask bit is transparent).
bool iconPixels(HICON icon, Pixels& px) {
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return false;
  bool ok = false;
  BITMAP bm{};
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc && GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
    px.width = bm.bmWidth;
    std::vector<std::uint32_t> mask;
    if (ii.hbmColor) {
      px.height = bm.bmHeight;
      ok = bitmapRows(dc, ii.hbmColor, px.width, px.height, px.argb) &&
           bitmapRows(dc, ii.hbmMask, px.width, px.height, mask);
    } else {
      // A monochrome icon: the mask's upper half is the mask, its lower half the image.
      px.height = bm.bmHeight / 2;
      std::vector<std::uint32_t> both;
      // A 32 x 32 monochrome icon has a 32 x 64 mask bitmap: of the 2048 pixels read, the first
      // 1024 are the mask and the last 1024 the image.
      ok = px.height > 0 && bitmapRows(dc, ii.hbmMask, px.width, px.height * 2, both);
      if (ok) {
        mask.assign(both.begin(), both.begin() + both.size() / 2);
        px.argb.assign(both.begin() + both.size() / 2, both.end());
      }
    }
    // One pixel with a non-zero alpha byte is enough to keep the channel as it is. Otherwise
    // 0x00336699 becomes 0xFF336699 where the mask is black and stays 0x00336699, invisible, where
    // it is white.
    if (ok && std::none_of(px.argb.begin(), px.argb.end(), [](std::uint32_t v) { return (v >> 24) != 0; })) {
      for (std::size_t i = 0; i < px.argb.size(); ++i)
        px.argb[i] = (px.argb[i] & 0xFFFFFFu) | ((mask[i] & 0xFFFFFFu) ? 0u : 0xFF000000u);
    }
  }
  if (dc) DeleteDC(dc);
  // GetIconInfo makes new bitmaps that belong to the caller; without these calls each icon would
  // leak GDI objects.
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  if (ii.hbmMask) DeleteObject(ii.hbmMask);
  return ok;
}

bool pngEncoder(CLSID& clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return false;
  // The buffer is sized in bytes, not as count entries, because the strings that the entries point
  // to lie in it as well.
  std::vector<unsigned char> buffer(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
  if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) return false;
  for (UINT i = 0; i < count; ++i) {
    if (codecs[i].MimeType && std::wstring(codecs[i].MimeType) == L"image/png") {
      clsid = codecs[i].Clsid;
      return true;
    }
  }
  return false;
}

std::string streamBytes(IStream* stream) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  // The first seek gives the length; the second is needed because Read starts at the current
  // position.
  if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end)) || FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
    return {};
  std::string out(static_cast<std::size_t>(end.QuadPart), '\0');
  ULONG read = 0;
  if (!out.empty() && (FAILED(stream->Read(out.data(), static_cast<ULONG>(out.size()), &read)) || read != out.size()))
    return {};
  return out;
}

std::string pixelsPng(Pixels& px) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return {};
  std::string png;
  {
    // The bitmap works directly on the memory of px.argb, so px must outlive it. The inner block
    // destroys it before GdiplusShutdown, after which no GDI+ object may be used.
    Gdiplus::Bitmap bitmap(px.width, px.height, px.width * 4, PixelFormat32bppARGB,
                           reinterpret_cast<BYTE*>(px.argb.data()));
    CLSID clsid{};
    IStream* stream = nullptr;
    // TRUE ties the memory block to the stream, so Release frees both.
    if (bitmap.GetLastStatus() == Gdiplus::Ok && pngEncoder(clsid) &&
        SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
      if (bitmap.Save(stream, &clsid, nullptr) == Gdiplus::Ok) png = streamBytes(stream);
      stream->Release();
    }
  }
  Gdiplus::GdiplusShutdown(token);
  return png;
}

}  // namespace

std::string fileIconDataUrl(const std::string& path) {
  if (path.empty()) return {};
  std::wstring wide = toWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  // The shell's file information needs COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  SHFILEINFOW info{};
  std::string png;
  if (SHGetFileInfoW(wide.c_str(), 0, &info, sizeof info, SHGFI_ICON) && info.hIcon) {
    Pixels px;
    if (iconPixels(info.hIcon, px)) png = pixelsPng(px);
    DestroyIcon(info.hIcon);
  }
  // Only a successful CoInitializeEx, S_FALSE included, may be balanced; if the thread already
  // runs in another COM mode the call fails and nothing may be undone.
  if (SUCCEEDED(com)) CoUninitialize();
  if (png.empty()) return {};
  return "data:image/png;base64," + base64Encode(png);
}

}  // namespace vxshell
