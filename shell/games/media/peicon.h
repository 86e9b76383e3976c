// Icons inside Windows programs: the resource reader of PE files (the first
// icon group and its images, as the .ico file they were built from) and the
// choice and conversion of the best image of an .ico file to PNG.
//
// Every byte of the input is untrusted: each offset, count and size is checked
// against what was read, and the work per file is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vxshell {

// Random-access bytes of a file or of memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies n bytes from offset into out; false when any of them lies outside
  // the source or cannot be read.
  virtual bool read(std::uint64_t offset, void* out, std::size_t n) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, void* out, std::size_t n) override;

 private:
  std::string_view bytes_;
};

// The first icon group of a PE file's resources (RT_GROUP_ICON, first name,
// first language) with its images (RT_ICON), laid out as an .ico file: the
// directory, then the images in the group's order. Nothing when the file is no
// PE image, has no icon group, an image of the group is missing or lies
// outside the file, or the images pass the limits below.
std::optional<std::string> exeIconFile(ByteSource& pe);
std::optional<std::string> exeIconFile(const std::string& path);

// Limits of the reader.
inline constexpr std::size_t kMaxIconImages = 64;                // images of one icon file
inline constexpr std::size_t kMaxIconImageBytes = 4u << 20;      // bytes of one image
inline constexpr std::size_t kMaxIconFileBytes = 16u << 20;      // bytes of one icon file
inline constexpr std::uint32_t kMaxIconSide = 1024;              // pixels of an image side

struct IconImageInfo {
  std::uint32_t width = 0, height = 0, bitCount = 0;
  bool png = false;  // a PNG image, else a DIB with its mask
};

// The image of an .ico file that shows best: the most pixels, then the most
// bits per pixel; the first of equals. Images that cannot be read are passed
// over. Nothing when none can be read.
struct BestIcon {
  IconImageInfo info;
  std::size_t index = 0;  // in the file's directory
  std::string png;        // the image as a PNG file
};
std::optional<BestIcon> bestIconPng(std::string_view icoFile);

// A PNG file of 8-bit RGBA pixels (rows top-down, 4 bytes per pixel),
// uncompressed inside its zlib stream.
std::string encodePngRgba(std::uint32_t width, std::uint32_t height, std::string_view rgba);

}  // namespace vxshell
