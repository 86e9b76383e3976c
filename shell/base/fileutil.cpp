/*
 * Writes whole files by replacement and converts text between UTF-8, wide strings, Base64 and hex.
 * Both public writers go through replaceWhole, which checks the path, takes its lock, creates the
 * parent folder and hands the rest to fileutil_os::replaceFile; a failed stage is logged and
 * becomes false. The wide converters work one code point at a time and keep no state between
 * calls. The table of write locks is the only mutable state held here.
 */
#include "base/fileutil.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <mutex>

#include "base/fileutil_os.h"
#include "base/streamlog.h"

namespace vxshell {

namespace {

// Writers of one path are serialised: they share the ".neu" sibling name. A
// fixed table of locks, picked by the path's hash, keeps this bounded; two
// paths that share a lock only wait for each other.
std::mutex& pathLock(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

void logWriteFailure(const char* stage, unsigned long err, const std::string& path) {
  // The tests search the log for this German wording, and the stage name tells a failed open from
  // a failed rename.
  appendStreamLog(std::string("writeFile FEHLGESCHLAGEN (") + stage + ") err=" + std::to_string(err) +
                  " pfad=" + path);
}

bool replaceWhole(const std::string& path, std::string_view content, bool ownerOnly) {
  if (!isAbsolutePath(path)) {
    appendStreamLog("writeFile ABGELEHNT (kein absoluter Pfad): " + path);
    return false;
  }
  // Held until the return, so two threads writing the same path cannot have its temporary file
  // open together. std::mutex is not recursive: code run under it must not come back here for a
  // path with the same lock.
  std::lock_guard<std::mutex> lock(pathLock(path));
  ensureParentDir(path);
  unsigned long err = 0;
  switch (fileutil_os::replaceFile(path, path + ".neu", content, err, ownerOnly)) {
    case fileutil_os::WriteStage::Ok:
      return true;
    case fileutil_os::WriteStage::Open:
      logWriteFailure("open", err, path);
      return false;
    case fileutil_os::WriteStage::Write:
      logWriteFailure("write", err, path);
      return false;
    case fileutil_os::WriteStage::Move:
      logWriteFailure("move", err, path);
      return false;
  }
  // Reached only by a value outside the enum. The switch has no default, which lets a compiler
  // warn when a stage is added.
  return false;
}

}  // namespace

bool writeFile(const std::string& path, std::string_view content) { return replaceWhole(path, content, false); }
bool writePrivateFile(const std::string& path, std::string_view content) { return replaceWhole(path, content, true); }

// ---- UTF-8 / wide ----------------------------------------------------------

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendWide(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair, ten bits each. U+1F600 becomes 0xF600 after the
      // subtraction, its upper bits 0x3D give D83D and its lower bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(cp);
}

// Decodes one code point at text[i], advancing i. A malformed sequence yields
// U+FFFD and consumes its maximal valid prefix (at least one byte).
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int need;
  char32_t cp;
  // The range allowed for the next byte. Only the first continuation byte can have a narrower one,
  // set by the lead byte below; the loop then widens it again.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 followed by less than A0 would encode a value below U+0800, which has a shorter form. F0
    // below 90 is the same case under U+10000, and F4 above 8F would pass U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= text.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(text[i]);
    // The offending byte is not consumed, because it may start a character of its own: C3 followed
    // by "(" gives U+FFFD and then "(".
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC runs through 0x2 and 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Back over the continuation bytes (10xxxxxx) of the character that the cut
  // would split; a longer run is no character and is cut where it falls.
  std::size_t cut = maxBytes;
  // text[cut] is the first byte left out, and it exists because the text is longer than maxBytes.
  // With "ab" plus a 4-byte character and a limit of 5, cut steps from 5 over three continuation
  // bytes to the lead byte at 2, and "ab" remains.
  for (int back = 0; back < 4 && cut > 0; ++back, --cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return text.substr(0, cut);
  }
  return text.substr(0, maxBytes);
}

std::wstring toWide(std::string_view text) {
  std::wstring out;
  // Enough for any input: a byte yields at most one wide unit, and four bytes yield at most a
  // surrogate pair.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) appendWide(out, decodeUtf8(text, i));
  return out;
}

std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // A high surrogate is joined only with a low one right behind it: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = U+1F600. An unpaired one stays as it is and is replaced below.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        const char32_t next = static_cast<char32_t>(text[i + 1]);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        }
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    appendUtf8(out, cp);
  }
  return out;
}

// ---- Base64, hex, data URLs -----------------------------------------------

std::string base64Encode(const void* data, std::size_t length) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte fills two digits, the second padded with zero bits: "f" is 0x66, giving 25 and 32, so
  // "Zg" and then "==".
  if (length - i == 1) {
    const unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string hexEncode(const void* data, std::size_t length) {
  static const char* kDigits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string fileDataUrl(const std::string& path) {
  if (path.empty()) return {};
  const std::string bytes = readTextFile(path);
  // A missing file reads as empty and ends here too. Size is the only test of the content; the PNG
  // label goes on whatever bytes were read.
  if (bytes.size() < 8) return {};
  return "data:image/png;base64," + base64Encode(bytes);
}

// ---- paths -------------------------------------------------------------------

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && std::string_view(kPathSeparators).find(out.back()) == std::string_view::npos)
    out += kPathSeparator;
  out += b;
  return out;
}

std::string tempPath(std::string_view name) {
  const std::string dir = tempDir();
  // joinPath with an empty folder would return the bare name, a relative path.
  if (dir.empty()) return {};
  return joinPath(dir, name);
}

bool isDocumentExtension(std::string_view ext) {
  std::string e(ext);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that a
  // plain char can hold.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  // "xhtml+xml" is looked up as "xhtml" and found, while "svg+xml" becomes "svg" and is not. A
  // bare "+xml" is too short to be stripped.
  if (e.size() > 4 && e.compare(e.size() - 4, 4, "+xml") == 0) e.erase(e.size() - 4);
  static constexpr std::string_view kDocuments[] = {"html", "htm", "shtml", "xhtml", "xht", "xml",
                                                    "xsl", "xslt", "mht", "mhtml"};
  for (std::string_view d : kDocuments)
    if (e == d) return true;
  return false;
}

}  // namespace vxshell
