/*
 * Decides which local file an address may name, and with which content type and sandbox flag,
 * without looking at the disk. A whole address is split and percent-decoded by answerHostUrl,
 * which passes host and path to answerHostRequest; that one relies on resolveHostFile for the path
 * checks and the folder. Status 200 therefore means that the rules allow the file, and the caller
 * still has to find out whether it exists. The address predicates use the same scheme and host
 * parsing, and the code keeps no state between calls.
 */
#include "host/webhost.h"

#include <algorithm>
#include <cctype>

#include "base/fileutil.h"
#include "host/appstate.h"

namespace vxshell {

namespace {
// Splits "/a/b" into segments, refusing anything that could leave the folder.
bool safeSegments(std::string_view path, std::string& relative) {
  if (path.empty() || path[0] != '/') return false;
  relative.clear();
  size_t i = 1;
  // The bound is inclusive so that a trailing slash yields an empty last segment and is refused.
  // For "/a/" the second round starts at i = 3, equal to the size, and finds "". For "/a" i
  // becomes 3 with size 2 and the loop ends.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(i, next - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      // On Windows a backslash separates folders and a colon marks a drive or a stream. The cast
      // keeps UTF-8 bytes from 0x80 up from counting as negative and being refused as control
      // characters.
      if (c == '\\' || c == '\0' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (!relative.empty()) relative += kPathSeparator;
    relative.append(seg);
    i = next + 1;
  }
  return !relative.empty();
}
}  // namespace

std::optional<std::string> resolveHostFile(const VirtualHostFolders& folders, std::string_view host,
                                           std::string_view path) {
  std::string relative;
  // Checked before the host rules, so the "/media/" prefix test below cannot be met by a path that
  // climbs out again with "..".
  if (!safeSegments(path, relative)) return std::nullopt;
  std::string root;
  if (host == kUiHost) {
    root = folders.ui;
  } else if (host == kMediaHost) {
    root = folders.media;
  } else if (host == kLegacyMediaHost) {
    root = folders.legacyMedia;
  } else if (host == kDataHost) {
    const bool allowed = path == "/games.json" || path == "/prefs.json" || path == "/osd-edit-bg.bmp" ||
                         (path.size() > 7 && path.substr(0, 7) == "/media/");
    if (!allowed) return std::nullopt;
    root = folders.data;
  } else {
    return std::nullopt;
  }
  // A folder that is not known serves nothing, rather than letting the relative path stand alone.
  if (root.empty()) return std::nullopt;
  return joinPath(root, relative);
}

std::string contentTypeFor(std::string_view path) {
  // The last dot of the whole path counts, even one in a folder name: "/r.d/x" gives "d/x", which
  // matches no entry and ends as application/octet-stream.
  const auto dot = path.find_last_of('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "avif") return "image/avif";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

HostAnswer answerHostRequest(const VirtualHostFolders& folders, std::string_view host, std::string_view path) {
  HostAnswer answer;
  const std::optional<std::string> file = resolveHostFile(folders, host, path);
  if (!file) return answer;
  answer.contentType = contentTypeFor(*file);
  // Set before the image check, so a refused page on a media host gives 404 with the flag still
  // set, while a path refused above leaves it false.
  answer.sandboxed =
      host == kMediaHost || host == kLegacyMediaHost || (host == kDataHost && path.substr(0, 7) == "/media/");
  // The call to rfind with position 0 is a prefix test. SVG passes it as an image, which is why
  // the sandbox flag matters for pictures too.
  if (answer.sandboxed && answer.contentType.rfind("image/", 0) != 0) return answer;
  answer.status = 200;
  answer.file = *file;
  return answer;
}

namespace {
// The address after "scheme://", or nothing for another scheme.
std::optional<std::string_view> afterScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3 || url.substr(0, scheme.size()) != scheme ||
      url.substr(scheme.size(), 3) != "://")
    return std::nullopt;
  return url.substr(scheme.size() + 3);
}

// The host of an address under the scheme, or nothing for another scheme.
std::optional<std::string_view> hostOf(std::string_view url, std::string_view scheme) {
  const auto rest = afterScheme(url, scheme);
  if (!rest) return std::nullopt;
  // The host is cut out whole, with a port or user part if there is one, and callers compare it
  // exactly. So "ui.varnix.evil" or "ui.varnix:80" does not count as the UI host.
  return rest->substr(0, rest->find_first_of("/?#"));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

HostAnswer answerHostUrl(const VirtualHostFolders& folders, std::string_view url, std::string_view scheme) {
  const auto after = afterScheme(url, scheme);
  if (!after) return {};
  // Query and fragment go before decoding, so an encoded "%3F" stays part of the file name.
  const std::string_view rest = after->substr(0, after->find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = rest.substr(0, slash);
  const std::string_view encoded = rest.substr(slash);
  // Percent-decoded; an encoded slash or a broken escape refuses the request.
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // An escape needs two characters after the percent sign. In "/a%2" the sign is at 2 and the
    // size is 4, so hi is -1 and the request is refused.
    const int hi = i + 2 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(encoded[i + 2]) : -1;
    if (lo < 0) return {};
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '/') return {};
    // Decoding happens once: "%252e" becomes the literal "%2e", while "%2e%2e" becomes ".." and is
    // refused later by safeSegments.
    path += c;
    i += 2;
  }
  return answerHostRequest(folders, host, path);
}

VirtualHostFolders currentHostFolders() {
  VirtualHostFolders f;
  f.ui = appDir;
  f.data = appDataDir();
  // Stays empty without a data folder, which makes resolveHostFile refuse the media host.
  f.media = f.data.empty() ? std::string() : joinPath(f.data, "media");
  f.legacyMedia = joinPath(legacyDataDir(), "media");
  return f;
}

bool isBundledUrl(std::string_view url, std::string_view scheme) {
  const auto host = hostOf(url, scheme);
  return host && (*host == kUiHost || *host == kDataHost || *host == kMediaHost || *host == kLegacyMediaHost);
}

bool isUiUrl(std::string_view url, std::string_view scheme) {
  const auto host = hostOf(url, scheme);
  return host && *host == kUiHost;
}

std::string uiOrigin(std::string_view scheme) { return std::string(scheme) + "://" + kUiHost; }

std::string uiOnlyScript(const std::string& script, std::string_view scheme) {
  // The script ends up inside a block, so its let and const names are not global. The line break
  // before the closing brace keeps a final line comment from swallowing it.
  return "if (location.origin === '" + uiOrigin(scheme) + "') {\n" + script + "\n}";
}

}  // namespace vxshell
