// The media channels of the library page: its stored images and the icons of
// its games' files.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fileutil.h"
#include "games/games.h"
#include "games/media/fileicon.h"
#include "games/media/media.h"
#include "games/stores/steamclient.h"
#include "host/channel_helpers.h"

namespace vxshell {

namespace channels {
namespace {

json storeMedia(const json& args) {
  const json& o = args[0];
  auto path = storeMediaFile(mediaFolder(), textOr(o, "id", ""), textOr(o, "kind", ""), textOr(o, "dataUrl", ""),
                             tickMs());
  if (!path) return nullptr;
  return *path;
}

json deleteMedia(const json& args) {
  deleteMediaFiles(mediaFolder(), args[0].get_ref<const std::string&>());
  return true;
}

// A packaged app's logo: the files that its manifest names, then the usual
// names, inside the package folder.
std::string packageLogo(const std::string& dir) {
  const std::string manifestPath = joinPath(dir, "appxmanifest.xml");
  if (!fileExists(manifestPath)) return {};
  const std::string manifest = readTextFile(manifestPath);
  std::vector<std::string> candidates;
  for (const char* attr : {"Square150x150Logo", "Square44x44Logo", "Logo"}) {
    std::smatch m;
    if (std::regex_search(manifest, m, std::regex(std::string(attr) + "=\"([^\"]+)\"")))
      candidates.push_back(m[1].str());
  }
  for (const char* fixed : {"SmallLogo.targetsize-96_altform-unplated.png", "Logo.png", "MediumLogo.png",
                            "StoreLogo.png", "SmallLogo.png"})
    candidates.emplace_back(fixed);
  for (std::string c : candidates) {
    if (c.find("..") != std::string::npos) continue;  // stays inside the package folder
    std::replace(c.begin(), c.end(), kPathSeparator == '\\' ? '/' : '\\', kPathSeparator);
    std::string url = fileDataUrl(joinPath(dir, c));
    if (!url.empty()) return url;
  }
  return {};
}

// The icon of a game's file, best source first: Steam's library cache of the
// game's app, the logo of a packaged app, the file's own icon.
json getFileIcon(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("steamapps") != std::string::npos) {
    const std::string appId = steamAppIdForExe(path);
    const std::string steam = appId.empty() ? std::string() : steamInstallFolder();
    if (!steam.empty()) {
      std::string url = steamCacheIcon(steam, appId);
      if (!url.empty()) return url;
    }
  }
  const auto sep = path.find_last_of(kPathSeparators);
  if (sep != std::string::npos && sep > 0) {
    std::string url = packageLogo(path.substr(0, sep));
    if (!url.empty()) return url;
  }
  std::string icon = fileIconDataUrl(path);
  if (icon.empty()) return nullptr;
  return icon;
}

const ChannelRecord kChannels[] = {
    {41, "store-media", obj0, plain<storeMedia>},
    {42, "delete-media", str0, plain<deleteMedia>},
    {46, "get-file-icon", str0, plain<getFileIcon>},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> mediaChannels() { return channels::kChannels; }

}  // namespace vxshell
