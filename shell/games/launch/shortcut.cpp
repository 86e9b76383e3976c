/*
 * Extracts launch targets and arguments from the raw contents of shell links and desktop entries,
 * without asking the system. shellLinkTarget walks a link front to back with one offset: header,
 * item list, link info, strings, extra blocks. Flags in the header tell which sections exist, and
 * each one present must be stepped over by its exact size to find the next. Desktop entries take
 * two passes: parseDesktopEntry undoes the value escapes, then desktopExecArguments splits the
 * Exec value and undoes its quoting, so the second expects the output of the first.
 */
#include "games/launch/shortcut.h"

#include <cstdint>
#include <cstring>

#include "base/fileutil.h"

namespace vxshell {

namespace {

// Bounds-checked little-endian reads over the link's bytes.
struct Reader {
  std::string_view bytes;
  // Subtracts instead of adding so that a huge offset or count cannot wrap around. With 100 bytes,
  // at 98 and n 4, the test is 4 <= 2 and fails.
  bool has(std::size_t at, std::size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
  std::optional<std::uint32_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    const auto lo = u16(at), hi = u16(at + 2);
    if (!lo || !hi) return std::nullopt;
    return *lo | *hi << 16;
  }
  // A NUL-ended single-byte string inside [at, end); nothing without its NUL.
  // The link's code page is not recorded; bytes above ASCII read as Latin-1.
  std::optional<std::string> ansiz(std::size_t at, std::size_t end) const {
    std::wstring w;
    for (std::size_t i = at; i < end && i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0) return toUtf8(w);
      w += static_cast<wchar_t>(c);
    }
    return std::nullopt;
  }
  // A NUL-ended UTF-16 string inside [at, end).
  std::optional<std::string> widez(std::size_t at, std::size_t end) const {
    std::wstring w;
    for (std::size_t i = at; i + 1 < end && has(i, 2); i += 2) {
      const std::uint32_t c = *u16(i);
      if (c == 0) return toUtf8(w);
      if constexpr (sizeof(wchar_t) == 2) {
        w += static_cast<wchar_t>(c);
      } else {
        // UTF-32 wide text: surrogate pairs become one code point.
        const std::uint32_t next = has(i + 2, 2) && i + 3 < end ? *u16(i + 2) : 0;
        // Example: D83C DF19 gives 0x10000 + (0x3C << 10) + 0x319 = 0x1F319. The extra step of 2
        // skips the low half just used.
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
          w += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
          i += 2;
        } else {
          // A surrogate without its partner is no code point, so U+FFFD takes its place.
          w += static_cast<wchar_t>(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
        }
      }
    }
    return std::nullopt;
  }
};

// Serves twice: as the value the first field must hold and as the offset where the sections after
// the header begin.
constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
enum : std::uint32_t {
  kHasIdList = 0x1,
  kHasLinkInfo = 0x2,
  kHasName = 0x4,
  kHasRelativePath = 0x8,
  kHasWorkingDir = 0x10,
  kHasArguments = 0x20,
  kHasIconLocation = 0x40,
  kIsUnicode = 0x80,
  kHasExpString = 0x200,
};
constexpr std::uint32_t kEnvironmentBlock = 0xA0000001;

// Local base path + common path suffix of the link info at `at`.
std::optional<std::string> linkInfoTarget(const Reader& r, std::size_t at, std::size_t size) {
  // Offsets count from the start of the link info, not of the file. Flag bit 0x1 says that a local
  // base path is present; without it there is no target here.
  const auto headerSize = r.u32(at + 4), flags = r.u32(at + 8), baseOffset = r.u32(at + 16),
             suffixOffset = r.u32(at + 24);
  if (!headerSize || !flags || !baseOffset || !suffixOffset || !(*flags & 0x1)) return std::nullopt;
  // Strings must end inside the link info's own size, so an unterminated one cannot run on into
  // the next section.
  const std::size_t end = at + size;
  std::optional<std::string> base, suffix;
  // Only a header of at least 0x24 bytes has the two Unicode offsets. In a 0x1C header, the bytes
  // at 28 already belong to the data.
  if (*headerSize >= 0x24) {
    const auto wideBase = r.u32(at + 28), wideSuffix = r.u32(at + 32);
    if (wideBase && *wideBase) base = r.widez(at + *wideBase, end);
    if (wideSuffix && *wideSuffix) suffix = r.widez(at + *wideSuffix, end);
  }
  // Base and suffix fall back separately: a zero offset or a missing NUL in one Unicode form
  // leaves the other in use.
  if (!base) base = r.ansiz(at + *baseOffset, end);
  if (!suffix) suffix = r.ansiz(at + *suffixOffset, end);
  if (!base || base->empty()) return std::nullopt;
  return *base + suffix.value_or(std::string());
}

}  // namespace

std::optional<std::string> shellLinkTarget(std::string_view bytes) {
  const Reader r{bytes};
  if (r.u32(0) != kHeaderSize || !r.has(4, 16) || std::memcmp(bytes.data() + 4, kLinkClsid, 16) != 0)
    return std::nullopt;
  const std::uint32_t flags = *r.u32(20);
  std::size_t at = kHeaderSize;
  if (flags & kHasIdList) {
    const auto n = r.u16(at);
    if (!n) return std::nullopt;
    // The count leaves out its own two bytes. An offset past the end is caught by the next read.
    at += 2 + *n;
  }
  std::optional<std::string> target;
  if (flags & kHasLinkInfo) {
    const auto size = r.u32(at);
    // 28 bytes is the short header, whose last field linkInfoTarget reads at offset 24.
    if (!size || *size < 28 || !r.has(at, *size)) return std::nullopt;
    target = linkInfoTarget(r, at, *size);
    // Moves on even when no target was found, so that the environment block can still be reached.
    at += *size;
  }
  if (target) return target;
  // The string data, then the extra blocks.
  for (std::uint32_t bit : {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
    if (!(flags & bit)) continue;
    const auto count = r.u16(at);
    if (!count) return std::nullopt;
    // The count is in characters: "-x" takes 2 + 2 * 2 = 6 bytes in a Unicode link and 4
    // otherwise.
    at += 2 + static_cast<std::size_t>(*count) * ((flags & kIsUnicode) ? 2 : 1);
    // A length of zero accepts an offset exactly at the end, where the last string may stop.
    if (!r.has(at, 0)) return std::nullopt;
  }
  if (!(flags & kHasExpString)) return std::nullopt;
  while (true) {
    const auto size = r.u32(at), signature = r.u32(at + 4);
    // Sizes below 4 are refused, which ends the walk at the zero-sized terminal block and
    // guarantees that each pass moves forward.
    if (!size || *size < 4 || !signature || !r.has(at, *size)) return std::nullopt;
    // Layout: 8 bytes of size and signature, 260 of single-byte text, 520 of UTF-16 text, 788 in
    // all.
    if (*signature == kEnvironmentBlock && *size >= 8 + 260 + 520) {
      std::optional<std::string> t = r.widez(at + 8 + 260, at + 8 + 260 + 520);
      if (!t || t->empty()) t = r.ansiz(at + 8, at + 8 + 260);
      if (t && !t->empty()) return t;
      return std::nullopt;
    }
    at += *size;
  }
}

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Undoes the escapes of a string value: \s \n \t \r \\.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Unknown escapes keep their backslash, so an escaped quote reaches desktopExecArguments
      // intact.
      default: out += '\\'; out += c; break;
    }
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool inGroup = false, seen = false;
  std::size_t pos = 0;
  // A last line without a newline sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header switches reading off, so an Exec in a later action group does not
      // replace this one.
      inGroup = line == "[Desktop Entry]";
      seen = seen || inGroup;
      continue;
    }
    if (!inGroup) continue;
    // Splits at the first equals sign only: "Exec=env WINEPREFIX=/p" keeps the second one in its
    // value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, eq));
    const std::string value = unescapeValue(trim(std::string_view(line).substr(eq + 1)));
    if (key == "Type") entry.type = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Path") entry.path = value;
  }
  if (!seen) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> desktopExecArguments(std::string_view exec) {
  std::vector<std::string> args;
  std::string cur;
  // hadQuote tells an argument written as "" from one left empty by a dropped field code: the
  // first is kept, the second vanishes.
  bool inArg = false, quoted = false, hadQuote = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        // A closing quote does not end the argument: "a b"c yields the single argument a bc.
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        cur += exec[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inArg && (!cur.empty() || hadQuote)) args.push_back(std::move(cur));
      cur.clear();
      inArg = hadQuote = false;
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = hadQuote = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // Consumes the character after the percent sign too. A lone percent sign at the very end
      // takes the branch below and stays.
      if (exec[++i] == '%') cur += '%';  // any other field code expands to nothing here
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg && (!cur.empty() || hadQuote)) args.push_back(std::move(cur));
  return args;
}

}  // namespace vxshell
