/*
 * Maps a virtual host and URL path to a path on disk, picks content types by extension and tells
 * bundled URLs from others. resolveHostFile checks the path first, then chooses the root by host
 * and joins the two without testing that the file exists. It and isBundledUrl each list the same
 * four hosts, so a new host has to be added to both.
 */
#include "core/webhost.h"

#include <algorithm>
#include <cctype>

#include "core/fileutil.h"
#include "core/shell.h"
#include "core/startup.h"

VirtualHostFolders currentHostFolders() {
  VirtualHostFolders f;
  f.ui = appDir;
  f.data = appDataDir();
  // Stays empty along with the data folder, so resolveHostFile answers nullopt for the media host.
  f.media = f.data.empty() ? std::string() : joinPath(f.data, "media");
  f.legacyMedia = joinPath(legacyDataDir(), "media");
  return f;
}

namespace {
// Splits "/a/b" into segments, refusing anything that could leave the folder.
bool safeSegments(std::string_view path, std::string& relative) {
  if (path.empty() || path[0] != '/') return false;
  relative.clear();
  size_t i = 1;
  // The <= gives a trailing slash one last, empty segment, which is refused: in "/a/" (size 3) i
  // reaches 3 after "a".
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(i, next - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      // Windows reads a backslash as a separator and a colon as a drive or stream mark, so one
      // segment could otherwise hold several path steps.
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
  if (!safeSegments(path, relative)) return std::nullopt;
  std::string root;
  if (host == kUiHost) {
    root = folders.ui;
  } else if (host == kMediaHost) {
    root = folders.media;
  } else if (host == kLegacyMediaHost) {
    root = folders.legacyMedia;
  } else if (host == kDataHost) {
    // The data folder is not served as a whole: three files by exact, case-sensitive name, and
    // whatever lies below media.
    const bool allowed = path == "/games.json" || path == "/prefs.json" || path == "/osd-edit-bg.bmp" ||
                         (path.size() > 7 && path.substr(0, 7) == "/media/");
    if (!allowed) return std::nullopt;
    root = folders.data;
  } else {
    return std::nullopt;
  }
  if (root.empty()) return std::nullopt;
  return joinPath(root, relative);
}

std::string contentTypeFor(std::string_view path) {
  const auto dot = path.find_last_of('.');
  // Without a dot the extension is empty and falls through to application/octet-stream.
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
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

bool isBundledUrl(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://";
  if (url.size() < prefix.size() || url.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = url.substr(prefix.size());
  const auto end = rest.find_first_of("/?#");
  // Without a terminator, end is npos and the whole rest is the host. It is compared in full, so a
  // longer name that begins with a known host fails.
  const std::string_view host = rest.substr(0, end);
  return host == kUiHost || host == kDataHost || host == kMediaHost || host == kLegacyMediaHost;
}

std::string uiOrigin(std::string_view scheme) { return std::string(scheme) + "://" + kUiHost; }
