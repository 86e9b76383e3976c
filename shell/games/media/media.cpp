/*
 * Stores and deletes the image files of a media folder and picks an icon from Steam's library
 * cache. A data URL must pass the type lookup and the Base64 decoder before the disk is touched.
 * The new file's name is then built from id, kind and a base-36 tick, and older files of the same
 * id and kind are removed once it is written. Deleting relies on the same name layout.
 */
#include "games/media/media.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <regex>
#include <system_error>
#include <vector>

#include "base/fileutil.h"
#include "games/stores/steamclient.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Names of the entries directly inside dir (UTF-8); none when it cannot be listed.
std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // increment(ec) is used instead of ++ so that an error while listing ends the loop rather than
  // throwing; the names found up to then are kept.
  for (fs::directory_iterator it(utf8Path(dir), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(pathUtf8(it->path().filename()));
  return names;
}

// The standard Base64 alphabet (RFC 4648); 255 for every other byte.
const std::array<unsigned char, 256>& base64DecodeTable() {
  // The table is built on the first call and shared by later ones.
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    t.fill(255);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<unsigned char>(i);
      t['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
  }();
  return table;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64 text to bytes. Blanks and line breaks anywhere are skipped, the "="
// fill may be missing; anything else, text after the fill, a last group of a
// single character (which cannot end a byte) or more than `limit` bytes fail.
std::optional<std::string> decodeBase64(std::string_view in, std::size_t limit) {
  const auto& table = base64DecodeTable();
  std::string out;
  // The limit also caps the reservation, so a very long text cannot claim more memory than its
  // result may use.
  out.reserve(std::min(in.size() / 4 * 3 + 3, limit));
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  bool fill = false;
  for (unsigned char c : in) {
    if (isBlank(c)) continue;
    if (c == '=') {
      fill = true;
      continue;
    }
    const unsigned char v = table[c];
    if (v == 255 || fill) return std::nullopt;
    // "TWFu" gives 19, 22, 5 and 46. After W there are 12 bits: the upper 8 are 77, "M", and 4
    // wait; F makes 10 and gives "a", u makes 8 and gives "n". No more than 12 bits are ever
    // pending, so the 24-bit mask drops only bits already written.
    acc = ((acc << 6) | v) & 0xFFFFFF;
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      if (out.size() >= limit) return std::nullopt;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (symbols % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace

std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // The loop runs at least once, so 0 gives "0" and not an empty string. 71 gives "z" (35) first
  // and then "1" in front of it: "1z".
  do {
    s.insert(s.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

std::string mediaFolder() { return joinPath(appDataDir(), "media"); }

// The part ends up inside a file name, so separators, colons, wildcards and control characters are
// refused, and ".." anywhere: "a.b" passes, "a..b" does not. Bytes from 0x80 up pass, which lets
// UTF-8 names through; the limit counts bytes, not characters.
bool isMediaNamePart(std::string_view part, std::size_t maxBytes) {
  if (part.empty() || part.size() > maxBytes) return false;
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?') return false;
  }
  return part.find("..") == std::string_view::npos;
}

// The comparison ignores case, so "JPEG" gives "jpg"; a type outside the table gives nullopt.
std::optional<std::string> mediaExtension(std::string_view subtype) {
  std::string t(subtype);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "png"},   {"jpeg", "jpg"},  {"gif", "gif"},     {"webp", "webp"},
      {"bmp", "bmp"},   {"x-icon", "ico"}, {"vnd.microsoft.icon", "ico"},
      {"svg+xml", "svg"}, {"avif", "avif"}};
  for (const auto& [type, ext] : kTypes)
    if (t == type) return std::string(ext);
  return std::nullopt;
}

std::optional<MediaImage> decodeImageDataUrl(std::string_view dataUrl) {
  static constexpr std::string_view kHead = "data:image/";
  static constexpr std::string_view kBase64 = ";base64,";
  if (!startsWith(dataUrl, kHead)) return std::nullopt;
  const auto p = dataUrl.find(kBase64);
  if (p == std::string_view::npos) return std::nullopt;
  // In "data:image/png;base64,AAAA" the head is 11 long and p is 14, which leaves "png". A
  // parameter before ";base64," becomes part of the type, so "png;charset=x" is not recognised.
  auto ext = mediaExtension(dataUrl.substr(kHead.size(), p - kHead.size()));
  if (!ext) return std::nullopt;
  auto bytes = decodeBase64(dataUrl.substr(p + kBase64.size()), kMaxMediaBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return MediaImage{std::move(*ext), std::move(*bytes)};
}

std::optional<std::string> storeMediaFile(const std::string& folder, const std::string& id,
                                          const std::string& kind, std::string_view dataUrl, std::uint64_t tick) {
  if (!isMediaNamePart(id, kMaxMediaIdBytes) || !isMediaNamePart(kind, kMaxMediaKindBytes)) return std::nullopt;
  auto image = decodeImageDataUrl(dataUrl);
  if (!image) return std::nullopt;
  std::error_code ec;
  // The error is not looked at here; the write below decides whether storing worked.
  fs::create_directories(utf8Path(folder), ec);
  const std::string stem = id + "-" + kind;
  const std::string name = stem + "-" + base36(tick) + "." + image->extension;
  const std::string target = joinPath(folder, name);
  // The new image first: a failed write leaves the older one in place.
  if (!writeFile(target, image->bytes)) return std::nullopt;
  // With id "a", kind "cover" and tick 71 the new file is "a-cover-1z.png"; "a-cover.jpg" and
  // "a-cover-1y.png" go. Comparing with name spares the file just written. The list is complete
  // before the first removal, so the folder does not change while it is being read.
  for (const std::string& other : listFolder(folder)) {
    if (other != name && (startsWith(other, stem + ".") || startsWith(other, stem + "-")))
      removeFile(joinPath(folder, other));
  }
  return target;
}

void deleteMediaFiles(const std::string& folder, const std::string& id) {
  // This also stops an empty id, whose prefix would be a bare "-".
  if (!isMediaNamePart(id, kMaxMediaIdBytes)) return;
  for (const std::string& name : listFolder(folder))
    if (startsWith(name, id + "-")) removeFile(joinPath(folder, name));
}

std::string steamCacheIcon(const std::string& steamFolder, const std::string& appId) {
  static const std::regex cacheName("^[0-9a-f]{40}\\.jpg$", std::regex::icase);
  if (!isSteamAppId(appId)) return std::string();
  const std::string folder = joinPath(joinPath(joinPath(steamFolder, "appcache"), "librarycache"), appId);
  std::string best;
  std::uintmax_t bestSize = 0;
  std::error_code ec;
  for (fs::directory_iterator it(utf8Path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = pathUtf8(it->path().filename());
    if (!std::regex_match(name, cacheName)) continue;
    // The size has its own error code, because an error in ec would end the loop instead of
    // passing over one file.
    std::error_code sec;
    const auto size = it->file_size(sec);
    if (sec) continue;
    // The smallest matching file wins, and on a tie the one listed first: of 9000, 2000 and 2000
    // bytes it is the second.
    if (best.empty() || size < bestSize) {
      best = pathUtf8(it->path());
      bestSize = size;
    }
  }
  if (best.empty()) return std::string();
  const std::string bytes = readTextFile(best);
  return bytes.empty() ? std::string() : "data:image/jpeg;base64," + base64Encode(bytes);
}

}  // namespace vxshell
