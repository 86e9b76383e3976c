/*
 * Reads the icon of a Windows program straight from the file's bytes and turns the best image of
 * an icon file into a PNG, without any system call for icons. exeIconFile opens PeResources on a
 * ByteSource, follows the resource tree from type to name to language, and joins the group's table
 * and its images into the bytes of an .ico file. bestIconPng takes bytes of that form, lets probe
 * measure the images, and either copies a PNG image or decodes a bitmap with readDib and dibPixels
 * for encodePngRgba. PeResources::open must have succeeded before the resource tree is read.
 * Failures come back as an empty optional.
 */
#include "games/media/peicon.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/fileutil.h"

namespace vxshell {

namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift: an int promoted from p[3] >= 0x80 and shifted by 24
  // would run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
// Takes 32 bits but writes only the low 16, so putLe32 can hand over its two halves.
void putLe16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}
void putBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

class FileSource : public ByteSource {
 public:
  // A file that does not open, or whose end cannot be told (tellg answers -1), keeps size 0, so
  // PeResources::open fails at its first read.
  explicit FileSource(const std::string& path)
      : in_(utf8Path(path), std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    if (end > 0) size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t n) override {
    // Compares with the space left instead of adding offset + n, which could wrap around for a
    // huge offset taken from the file.
    if (offset > size_ || n > size_ - offset) return false;
    // A former read that came up short leaves the stream's fail bit set, and seeking would then
    // fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return in_.gcount() == static_cast<std::streamsize>(n);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------- PE resources

constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
// These two limits bound the work that a damaged header can ask for: more sections refuse the
// file, more directory entries are cut off.
constexpr std::size_t kMaxSections = 96;
constexpr std::size_t kMaxDirectoryEntries = 4096;

// Where a section lies in the loaded image (va) and in the file (rawPointer, rawSize bytes).
struct Section {
  std::uint32_t va = 0, rawSize = 0, rawPointer = 0;
};

// One entry of a resource directory. For a named entry, id holds only the low bits of the name's
// offset, so callers that look for a number must check named first.
struct DirEntry {
  bool named = false;
  std::uint32_t id = 0;
  bool directory = false;
  std::uint32_t target = 0;  // offset inside the resource section
};

struct DataEntry {
  std::uint32_t rva = 0, size = 0;
};

class PeResources {
 public:
  explicit PeResources(ByteSource& src) : src_(src) {}

  // Checks the DOS and PE headers, then records the address of the resource section and the
  // section table that fileOffset needs. False for a file without resources.
  bool open() {
    unsigned char dos[64];
    if (!src_.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint64_t pe = le32(dos + 0x3C);
    unsigned char head[24];
    if (!src_.read(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return false;
    const std::size_t sectionCount = le16(head + 6);
    const std::uint32_t optionalSize = le16(head + 20);
    if (sectionCount == 0 || sectionCount > kMaxSections) return false;
    // 240 bytes hold the PE32+ optional header with 16 data directories (112 + 16 * 8). A shorter
    // header is read only as far as it goes.
    unsigned char opt[240] = {};
    const std::size_t optRead = std::min<std::size_t>(optionalSize, sizeof opt);
    if (optRead < 2 || !src_.read(pe + 24, opt, optRead)) return false;
    std::size_t dirs = 0;
    // dirs is where the data directories begin; their number stands in the 4 bytes before. For
    // PE32 the resource entry is thus at 96 + 16 = 112, for PE32+ at 112 + 16 = 128.
    switch (le16(opt)) {
      case 0x10B: dirs = 96; break;   // PE32
      case 0x20B: dirs = 112; break;  // PE32+
      default: return false;
    }
    // The resource table is data directory 2.
    if (optRead < dirs + 3 * 8 || le32(opt + dirs - 4) < 3) return false;
    rsrcRva_ = le32(opt + dirs + 16);
    if (rsrcRva_ == 0 || le32(opt + dirs + 20) == 0) return false;
    // The section table follows the optional header's declared size, which may differ from the
    // bytes read into opt.
    const std::uint64_t table = pe + 24 + optionalSize;
    for (std::size_t i = 0; i < sectionCount; ++i) {
      unsigned char s[40];
      if (!src_.read(table + 40 * i, s, sizeof s)) return false;
      sections_.push_back({le32(s + 12), le32(s + 16), le32(s + 20)});
    }
    return true;
  }

  // The file offset of n bytes at an address of the loaded image: all of them
  // inside one section's data in the file.
  std::optional<std::uint64_t> fileOffset(std::uint64_t rva, std::uint64_t n) const {
    // With va 0x3000 and rawPointer 0x1200, address 0x3010 lies at file offset 0x1210. A range
    // that runs over the end of a section's file data is not taken from that section, and one
    // beyond the end of the file gives nothing.
    for (const Section& s : sections_) {
      if (rva < s.va) continue;
      const std::uint64_t inside = rva - s.va;
      if (inside >= s.rawSize || n > s.rawSize - inside) continue;
      const std::uint64_t off = s.rawPointer + inside;
      if (off > src_.size() || n > src_.size() - off) return std::nullopt;
      return off;
    }
    return std::nullopt;
  }

  bool readRva(std::uint64_t rva, void* out, std::size_t n) {
    const auto off = fileOffset(rva, n);
    return off && src_.read(*off, out, n);
  }

  // The entries of the resource directory at an offset of the resource
  // section, in their stored order (named ones first, as linkers write them).
  std::vector<DirEntry> directory(std::uint32_t offset) {
    std::vector<DirEntry> entries;
    unsigned char head[16];
    if (!readRva(std::uint64_t(rsrcRva_) + offset, head, sizeof head)) return entries;
    // The header counts named entries at byte 12 and numbered ones at byte 14; both kinds stand in
    // one row of 8-byte entries behind it.
    const std::size_t count = std::min<std::size_t>(std::size_t(le16(head + 12)) + le16(head + 14),
                                                    kMaxDirectoryEntries);
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char e[8];
      // An unreadable entry ends the list, and the entries before it are still returned.
      if (!readRva(std::uint64_t(rsrcRva_) + offset + 16 + 8 * i, e, sizeof e)) break;
      const std::uint32_t name = le32(e), data = le32(e + 4);
      // The top bit of each half is a flag: id 3 with data 0x80000030 is the numbered entry 3,
      // whose subdirectory is at offset 0x30.
      entries.push_back({(name & 0x80000000u) != 0, name & 0xFFFFu, (data & 0x80000000u) != 0, data & 0x7FFFFFFFu});
    }
    return entries;
  }

  // The offset counts from the resource section, but the rva found there counts from the start of
  // the image, so bytes() adds no rsrcRva_ to it.
  std::optional<DataEntry> dataEntry(std::uint32_t offset) {
    unsigned char e[16];
    if (!readRva(std::uint64_t(rsrcRva_) + offset, e, sizeof e)) return std::nullopt;
    return DataEntry{le32(e), le32(e + 4)};
  }

  // The first language's data of a resource name's directory.
  std::optional<DataEntry> firstLanguage(const DirEntry& name) {
    if (!name.directory) return std::nullopt;
    // Goes down exactly one level, so directories that point back at themselves cannot cause a
    // loop.
    for (const DirEntry& lang : directory(name.target))
      if (!lang.directory) return dataEntry(lang.target);
    return std::nullopt;
  }

  // The named directory of a resource type.
  std::optional<DirEntry> type(std::uint32_t id) {
    for (const DirEntry& e : directory(0))
      if (!e.named && e.id == id && e.directory) return e;
    return std::nullopt;
  }

  std::optional<std::string> bytes(const DataEntry& d, std::size_t limit) {
    // The size comes from the file, so it is held against the limit before memory is reserved for
    // it.
    if (d.size == 0 || d.size > limit) return std::nullopt;
    std::string out(d.size, '\0');
    if (!readRva(d.rva, out.data(), out.size())) return std::nullopt;
    return out;
  }

 private:
  ByteSource& src_;
  std::uint32_t rsrcRva_ = 0;
  std::vector<Section> sections_;
};

// ---------------------------------------------------------------- icon images

bool isPng(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

// Layout of a bitmap icon: header, palette of colors * 4 bytes, colour rows, then mask rows.
// height is that of the visible image, half of the stored one; the strides are bytes per row.
struct Dib {
  std::uint32_t headerSize = 0, width = 0, height = 0, bitCount = 0, colors = 0;
  std::uint64_t xorStride = 0, andStride = 0;
  bool mask = false;
};

// Checks that palette and colour rows lie inside b, and the mask rows when mask is set. dibPixels
// indexes without checks of its own and relies on this, so it must get the same bytes and the Dib
// read from them.
std::optional<Dib> readDib(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 40) return std::nullopt;
  Dib d;
  d.headerSize = le32(p);
  const auto width = static_cast<std::int32_t>(le32(p + 4));
  const auto height = static_cast<std::int32_t>(le32(p + 8));
  d.bitCount = le16(p + 14);
  const std::uint32_t compression = le32(p + 16);
  const std::uint32_t used = le32(p + 32);
  if (d.headerSize < 40 || d.headerSize > 124 || compression != 0) return std::nullopt;
  // The height counts the colour rows and the mask rows.
  if (width < 1 || std::uint32_t(width) > kMaxIconSide || height < 2 || height % 2 != 0 ||
      std::uint32_t(height / 2) > kMaxIconSide)
    return std::nullopt;
  d.width = std::uint32_t(width);
  d.height = std::uint32_t(height / 2);
  switch (d.bitCount) {
    case 1: case 4: case 8:
      // A count of 0 means the full palette, 16 colours at 4 bits.
      d.colors = used ? used : (1u << d.bitCount);
      if (d.colors > (1u << d.bitCount)) return std::nullopt;
      break;
    case 16: case 24: case 32:
      d.colors = used;  // an optional palette, not used for the pixels
      if (d.colors > 256) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // Rows are padded to 4 bytes: 17 pixels of 4 bits are 68 bits, so (68 + 31) / 32 * 4 = 12 bytes;
  // the mask row of the same width takes 4.
  d.xorStride = (std::uint64_t(d.width) * d.bitCount + 31) / 32 * 4;
  d.andStride = (std::uint64_t(d.width) + 31) / 32 * 4;
  // For 32x32 at 32 bits without a palette this is 40 + 128 * 32 = 4136, and the mask needs 128
  // bytes more.
  const std::uint64_t colourEnd = d.headerSize + std::uint64_t(d.colors) * 4 + d.xorStride * d.height;
  if (colourEnd > b.size()) return std::nullopt;
  d.mask = colourEnd + d.andStride * d.height <= b.size();
  // Only images with an alpha channel may leave the mask out.
  if (!d.mask && d.bitCount != 32) return std::nullopt;
  return d;
}

// Measures an image from its headers without decoding pixels; a PNG that passes may still be
// damaged further on.
std::optional<IconImageInfo> probe(std::string_view b) {
  if (isPng(b)) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    // 33 bytes are the signature (8) and the whole IHDR chunk: length, type, 13 data bytes and
    // checksum.
    if (b.size() < 33 || be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
    const std::uint32_t w = be32(p + 16), h = be32(p + 20), depth = p[24], colour = p[25];
    if (w < 1 || h < 1 || w > kMaxIconSide || h > kMaxIconSide) return std::nullopt;
    std::uint32_t channels = 0;
    switch (colour) {
      case 0: channels = 1; break;
      case 2: channels = 3; break;
      case 3: channels = 1; break;
      case 4: channels = 2; break;
      case 6: channels = 4; break;
      default: return std::nullopt;
    }
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
    // Bits per pixel over all channels, so that PNGs compare with bitmaps: RGBA at depth 8 counts
    // as 32.
    return IconImageInfo{w, h, depth * channels, true};
  }
  auto d = readDib(b);
  if (!d) return std::nullopt;
  return IconImageInfo{d->width, d->height, d->bitCount, false};
}

// The pixels of a DIB icon image as RGBA rows, top row first.
std::string dibPixels(std::string_view b, const Dib& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const unsigned char* palette = p + d.headerSize;
  const unsigned char* colour = palette + std::size_t(d.colors) * 4;
  const unsigned char* mask = d.mask ? colour + d.xorStride * d.height : nullptr;
  std::string out(std::size_t(d.width) * d.height * 4, '\0');
  bool alpha = false;
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const unsigned char* row = colour + d.xorStride * (d.height - 1 - y);  // rows are stored bottom-up
    auto* o = reinterpret_cast<unsigned char*>(out.data()) + std::size_t(y) * d.width * 4;
    for (std::uint32_t x = 0; x < d.width; ++x, o += 4) {
      unsigned char r = 0, g = 0, bl = 0, a = 255;
      switch (d.bitCount) {
        case 32:
          bl = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
          // One alpha value other than 0 is enough to trust the channel. If all are 0, the image
          // would be invisible, so the mask decides below.
          if (a) alpha = true;
          break;
        case 24:
          bl = row[x * 3], g = row[x * 3 + 1], r = row[x * 3 + 2];
          break;
        case 16: {
          const unsigned v = le16(row + x * 2);
          // Five bits for each colour, stretched to the full range: 31 becomes 255 and 16 becomes
          // 131.
          r = static_cast<unsigned char>(((v >> 10) & 31) * 255 / 31);
          g = static_cast<unsigned char>(((v >> 5) & 31) * 255 / 31);
          bl = static_cast<unsigned char>((v & 31) * 255 / 31);
          break;
        }
        default: {
          const std::uint32_t bit = x * d.bitCount;
          // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 gives shift 4 and x = 1
          // gives shift 0 in the same byte.
          const unsigned shift = 8 - d.bitCount - (bit % 8);
          const unsigned index = (row[bit / 8] >> shift) & ((1u << d.bitCount) - 1);
          // A short palette may lack the index; such a pixel stays black instead of reading beyond
          // the palette.
          if (index < d.colors) bl = palette[index * 4], g = palette[index * 4 + 1], r = palette[index * 4 + 2];
          break;
        }
      }
      o[0] = r, o[1] = g, o[2] = bl, o[3] = a;
    }
  }
  // Without an alpha channel the mask says which pixels are transparent.
  if (!alpha) {
    // A set mask bit makes the pixel transparent. A 32-bit image with neither alpha nor mask
    // becomes fully opaque.
    for (std::uint32_t y = 0; y < d.height; ++y) {
      const unsigned char* row = mask ? mask + d.andStride * (d.height - 1 - y) : nullptr;
      auto* o = reinterpret_cast<unsigned char*>(out.data()) + std::size_t(y) * d.width * 4;
      for (std::uint32_t x = 0; x < d.width; ++x)
        o[x * 4 + 3] = (row && ((row[x / 8] >> (7 - x % 8)) & 1)) ? 0 : 255;
    }
  }
  return out;
}

// The CRC-32 table of PNG chunks, computed once at the first call.
const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void putChunk(std::string& png, const char* type, std::string_view data) {
  putBe32(png, static_cast<std::uint32_t>(data.size()));
  // Taken after the length field, since the checksum covers the type and data but not the length.
  const std::size_t start = png.size();
  png.append(type, 4);
  png.append(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = start; i < png.size(); ++i)
    crc = crcTable()[(crc ^ static_cast<unsigned char>(png[i])) & 0xFF] ^ (crc >> 8);
  putBe32(png, crc ^ 0xFFFFFFFFu);
}

}  // namespace

bool MemorySource::read(std::uint64_t offset, void* out, std::size_t n) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  // memcpy must not get a null pointer even for 0 bytes, which an empty source could hand it.
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

// Uses the first icon group whose data entry can be read. One missing or oversized image refuses
// the whole icon, because the table written here promises count images.
std::optional<std::string> exeIconFile(ByteSource& src) {
  PeResources pe(src);
  if (!pe.open()) return std::nullopt;
  const auto groups = pe.type(kRtGroupIcon);
  const auto icons = pe.type(kRtIcon);
  if (!groups || !icons) return std::nullopt;
  std::optional<DataEntry> groupData;
  for (const DirEntry& name : pe.directory(groups->target)) {
    if ((groupData = pe.firstLanguage(name))) break;
  }
  if (!groupData) return std::nullopt;
  const auto group = pe.bytes(*groupData, 6 + 14 * 0xFFFF);
  if (!group || group->size() < 6) return std::nullopt;
  const auto* g = reinterpret_cast<const unsigned char*>(group->data());
  // The capped count also goes into the new header, so table and images agree.
  const std::size_t count = std::min<std::size_t>(le16(g + 4), kMaxIconImages);
  if (le16(g) != 0 || le16(g + 2) != 1 || count == 0 || group->size() < 6 + 14 * count) return std::nullopt;
  // The icon images by their numbers (first language of each).
  std::map<std::uint32_t, DirEntry> imageNames;
  // emplace keeps the first entry when a number occurs twice.
  for (const DirEntry& name : pe.directory(icons->target))
    if (!name.named) imageNames.emplace(name.id, name);

  std::string head, images;
  putLe16(head, 0);
  putLe16(head, 1);
  putLe16(head, static_cast<std::uint32_t>(count));
  // Images begin behind the 6-byte header and 16 bytes per entry, at 38 for two images.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = g + 6 + 14 * i;
    // A group entry has 14 bytes and ends in the image's resource number; the .ico entry has 16
    // and ends in a file offset. The first 8 bytes are alike, and the size is taken from the
    // resource itself.
    const auto name = imageNames.find(le16(e + 12));
    if (name == imageNames.end()) return std::nullopt;
    const auto data = pe.firstLanguage(name->second);
    if (!data) return std::nullopt;
    auto image = pe.bytes(*data, kMaxIconImageBytes);
    if (!image || images.size() + image->size() > kMaxIconFileBytes) return std::nullopt;
    head.append(reinterpret_cast<const char*>(e), 8);  // width, height, colours, reserved, planes, bits
    putLe32(head, static_cast<std::uint32_t>(image->size()));
    putLe32(head, offset);
    offset += static_cast<std::uint32_t>(image->size());
    images += *image;
  }
  return head + images;
}

std::optional<std::string> exeIconFile(const std::string& path) {
  FileSource src(path);
  return exeIconFile(src);
}

// Picks the image with the most pixels, then the most bits per pixel; the earlier one wins a full
// tie. Sizes come from the images themselves, not from the table, whose single byte cannot hold a
// width of 256.
std::optional<BestIcon> bestIconPng(std::string_view ico) {
  const auto* p = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6 || le16(p) != 0 || le16(p + 2) != 1) return std::nullopt;
  const std::size_t count = std::min<std::size_t>(le16(p + 4), kMaxIconImages);
  std::optional<BestIcon> best;
  std::string_view bestBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    // A table that is cut short still offers the entries before the cut, and a bad entry below is
    // passed over rather than failing the icon.
    if (at + 16 > ico.size()) break;
    const std::uint64_t size = le32(p + at + 8), offset = le32(p + at + 12);
    if (size > kMaxIconImageBytes || offset > ico.size() || size > ico.size() - offset) continue;
    const std::string_view image = ico.substr(offset, size);
    const auto info = probe(image);
    if (!info) continue;
    const std::uint64_t pixels = std::uint64_t(info->width) * info->height;
    if (best) {
      const std::uint64_t bestPixels = std::uint64_t(best->info.width) * best->info.height;
      if (pixels < bestPixels || (pixels == bestPixels && info->bitCount <= best->info.bitCount)) continue;
    }
    // Only the view is kept while searching; copying or decoding waits until the winner is known.
    best = BestIcon{*info, i, {}};
    bestBytes = image;
  }
  if (!best) return std::nullopt;
  if (best->info.png) {
    best->png = std::string(bestBytes);
  } else {
    const auto dib = readDib(bestBytes);
    if (!dib) return std::nullopt;
    best->png = encodePngRgba(dib->width, dib->height, dibPixels(bestBytes, *dib));
  }
  return best;
}

// rgba must hold width * height * 4 bytes, top row first. The pixels are stored uncompressed,
// which needs no compression library but makes the PNG slightly larger than its pixels.
std::string encodePngRgba(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  std::string raw;
  raw.reserve((std::size_t(width) * 4 + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(rgba.substr(std::size_t(y) * width * 4, std::size_t(width) * 4));
  }
  // A zlib stream of stored deflate blocks.
  std::string z = "\x78\x01";
  std::size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes: 256x256 pixels give 1025 * 256 = 262400 bytes, so
    // four full blocks and one of 260.
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    // Only the last block carries the final flag; the length follows with its complement, as
    // deflate demands.
    z.push_back(pos + n == raw.size() ? '\x01' : '\x00');
    putLe16(z, static_cast<std::uint32_t>(n));
    putLe16(z, static_cast<std::uint32_t>(~n & 0xFFFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // The Adler-32 checksum that ends a zlib stream. It runs over the unpacked rows with their
  // filter bytes, not over the block headers, and is written high byte first, unlike the block
  // lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBe32(z, (b << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putBe32(ihdr, width);
  putBe32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  putChunk(png, "IHDR", ihdr);
  putChunk(png, "IDAT", z);
  putChunk(png, "IEND", {});
  return png;
}

}  // namespace vxshell
