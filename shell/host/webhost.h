// The web host's portable rules: the four virtual hosts and the folders they
// serve, which addresses count as ours, and the page script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vxshell {

constexpr const char* kUiHost = "ui.varnix";
constexpr const char* kDataHost = "data.varnix";
constexpr const char* kMediaHost = "media.varnix";
constexpr const char* kLegacyMediaHost = "legacy-media.varnix";

struct VirtualHostFolders {
  std::string ui;           // appDir
  std::string data;         // the data folder
  std::string media;        // <data folder>/media
  std::string legacyMedia;  // the earlier product's media folder
};

// The folders that the web hosts of this process serve (appDir, appDataDir, ...).
VirtualHostFolders currentHostFolders();

// The file that a request for host + path (percent-decoded, beginning "/")
// names, or nothing when the host is not ours or the path is refused: "..",
// backslashes, NUL bytes, empty segments, and on the data host everything but
// games.json, prefs.json, osd-edit-bg.bmp and the media folder (the settings
// file there holds secrets).
std::optional<std::string> resolveHostFile(const VirtualHostFolders& folders, std::string_view host,
                                           std::string_view path);

// The content type of a served file by its extension.
std::string contentTypeFor(std::string_view path);

// How a host answers a request: the file to serve (status 200) or 404. Files
// from the media folder (the two media hosts and the data host's /media/) are
// served only when they are images, and always with a sandbox policy, so that
// a stored picture opened as a page runs no script and reaches nothing.
struct HostAnswer {
  int status = 404;
  std::string file;
  std::string contentType;
  bool sandboxed = false;  // "Content-Security-Policy: sandbox"
};
HostAnswer answerHostRequest(const VirtualHostFolders& folders, std::string_view host, std::string_view path);
// The same for a whole address under the scheme; the path is percent-decoded
// (an encoded slash refuses it), query and fragment are ignored.
HostAnswer answerHostUrl(const VirtualHostFolders& folders, std::string_view url, std::string_view scheme);

// True when the address is one of our four hosts under the scheme.
bool isBundledUrl(std::string_view url, std::string_view scheme);

// True when the address is on the UI host under the scheme: only its pages
// get the bridge and reach native code.
bool isUiUrl(std::string_view url, std::string_view scheme);

// The origin of the UI host under the scheme ("vx://ui.varnix").
std::string uiOrigin(std::string_view scheme);

// The script wrapped so that it runs only in documents of the UI host (for
// hosts that run their document scripts in every document).
std::string uiOnlyScript(const std::string& script, std::string_view scheme);

}  // namespace vxshell
