// The channels of the library page.
#include "games/games.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "games/stores/scanners.h"
#include "games/stores/steamclient.h"
#include "host/channel_helpers.h"
#include "host/events.h"
#include <chrono>
#include <regex>

namespace vxshell {

namespace fs = std::filesystem;

// Steam's library cache: the smallest 40-hex-digit .jpg of the app's folder.
std::string steamCacheIcon(const std::string& steamFolder, const std::string& appId) {
  static const std::regex cacheName("^[0-9a-f]{40}\\.jpg$", std::regex::icase);
  const std::string folder = joinPath(joinPath(joinPath(steamFolder, "appcache"), "librarycache"), appId);
  std::string best;
  std::uintmax_t bestSize = 0;
  std::error_code ec;
  for (fs::directory_iterator it(channels::toPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = channels::fromPath(it->path().filename());
    if (!std::regex_match(name, cacheName)) continue;
    std::error_code sec;
    const auto size = it->file_size(sec);
    if (sec) continue;
    if (best.empty() || size < bestSize) {
      best = channels::fromPath(it->path());
      bestSize = size;
    }
  }
  if (best.empty()) return std::string();
  const std::string bytes = readTextFile(best);
  return bytes.empty() ? std::string() : "data:image/jpeg;base64," + base64Encode(bytes);
}

namespace channels {
namespace {

std::string base36(std::uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

const std::array<unsigned char, 256>& base64DecodeTable() {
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

std::string base64Decode(std::string_view in) {
  const auto& table = base64DecodeTable();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const unsigned char v = table[c];
    if (v == 255) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool plainNamePart(const std::string& s) {
  return s.find_first_of("\\/:*?") == std::string::npos && s.find("..") == std::string::npos;
}

std::string mediaDir() { return joinPath(appDataDir(), "media"); }

// Names of the files directly inside dir (UTF-8).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fromPath(it->path().filename()));
  }
  return names;
}

json hdrState(const json&) {
  const HdrState r = queryHdrState();
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

json hdrToggle(const json&) {
  HdrState r = queryHdrState();
  if (!r.capable) return json{{"capable", false}, {"enabled", false}};
  setHdr(!r.enabled);
  r = queryHdrState();
  sendToUi("hdr-status", r.enabled);
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

json launchGameChannel(const json& args) { return vxshell::launchGame(args); }

json openGameFolder(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  if (!path.empty() && path.find('"') == std::string::npos) osCalls().showInFolder(path);
  return true;
}

// The scan's answer is the list of games; what it had to leave out reaches the
// page as "scan-games-skipped" just before it.
json scanGames(const json& args) {
  ScanRun run{systemStorePlaces(), {}};
  json games = vxshell::scanAllLibraries(args.empty() ? json::array() : args[0], run);
  if (!run.skipped.empty()) {
    json skipped = json::array();
    for (const ScanSkip& s : run.skipped)
      skipped.push_back({{"source", s.source}, {"place", s.place}, {"reason", s.reason}});
    sendToUi("scan-games-skipped", skipped);
  }
  return games;
}

json fetchCoverChannel(const json& args) {
  const std::string name = optString(args, 0);
  const std::string appId = optString(args, 1);
  json cover = vxshell::fetchCover(name, appId);
  if (cover.is_string()) return cover;
  if (appId.empty()) return vxshell::msStoreCoverFor(name);
  return nullptr;
}

json fetchHeroChannel(const json& args) { return vxshell::fetchHero(optString(args, 0), optString(args, 1)); }
json fetchGameInfoChannel(const json& args) { return vxshell::fetchGameInfo(optString(args, 0), optString(args, 1)); }
json fetchImageUrlChannel(const json& args) { return vxshell::fetchImageUrl(optString(args, 0)); }

bool heroChoice(const json& args) { return optString(args, 1) == "hero" && args[1].is_string(); }

json searchSteamChannel(const json& args) { return vxshell::searchSteam(optString(args, 0), heroChoice(args)); }

json searchMsStore(const json& args) {
  if (heroChoice(args)) return json::array();
  return vxshell::searchMsStoreCovers(optString(args, 0));
}

json searchSgdbChannel(const json& args) {
  const std::string key = settingValue(loadSettings(), "steamGridDbKey", "");
  if (key.empty()) return json::array();
  return vxshell::searchSgdb(optString(args, 0), heroChoice(args) ? "hero" : "cover", key);
}

json storeMedia(const json& args) {
  const json& o = args[0];
  const std::string id = textOr(o, "id", "");
  const std::string kind = textOr(o, "kind", "");
  const std::string dataUrl = textOr(o, "dataUrl", "");
  const auto p = dataUrl.find(";base64,");
  if (id.empty() || kind.empty() || !startsWith(dataUrl, "data:image/") || p == std::string::npos ||
      p < 11 || !plainNamePart(id) || !plainNamePart(kind))
    return nullptr;
  std::string ext = dataUrl.substr(11, p - 11);
  if (ext == "jpeg") ext = "jpg";
  else if (ext == "x-icon") ext = "ico";
  else if (ext == "svg+xml") ext = "svg";
  // A page stored under the media host would open as a document there.
  if (ext.empty() || !plainNamePart(ext) || isDocumentExtension(ext)) return nullptr;
  const std::string bytes = base64Decode(std::string_view(dataUrl).substr(p + 8));
  const std::string dir = mediaDir();
  std::error_code ec;
  fs::create_directories(toPath(dir), ec);
  const std::string stem = id + "-" + kind;
  for (const std::string& name : listDir(dir)) {
    if (startsWith(name, stem + ".") || startsWith(name, stem + "-")) removeFile(joinPath(dir, name));
  }
  const std::string target = joinPath(dir, stem + "-" + base36(tickMs()) + "." + ext);
  if (!writeFile(target, bytes)) return nullptr;
  return target;
}

json deleteMedia(const json& args) {
  const std::string& id = args[0].get_ref<const std::string&>();
  if (plainNamePart(id)) {
    const std::string dir = mediaDir();
    for (const std::string& name : listDir(dir)) {
      if (startsWith(name, id + "-")) removeFile(joinPath(dir, name));
    }
  }
  return true;
}

json getFileIcon(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Steam's library cache of the game's app.
  if (lower.find("steamapps") != std::string::npos) {
    const std::string appId = vxshell::steamAppIdForExe(path);
    const std::string steam = appId.empty() ? std::string() : steamInstallFolder();
    if (!appId.empty() && !steam.empty()) {
      std::string url = steamCacheIcon(steam, appId);
      if (!url.empty()) return url;
    }
  }
  // A packaged app: the logos that its manifest names, then the usual names.
  const auto sep = path.find_last_of(kPathSeparators);
  const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
  if (!dir.empty() && fileExists(joinPath(dir, "appxmanifest.xml"))) {
    const std::string manifest = readTextFile(joinPath(dir, "appxmanifest.xml"));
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
      const std::string url = fileDataUrl(joinPath(dir, c));
      if (!url.empty()) return url;
    }
  }
  return vxshell::fileIconDataUrl(path);
}

json gameRunningRead(const json&) { return vxshell::isGameRunning(); }

json saveGames(const json& args) {
  saveLibraryText(args[0].get_ref<const std::string&>());
  return true;
}

const ChannelRecord kChannels[] = {
    {5, "hdr-state", none, plain<hdrState>},
    {6, "hdr-toggle", none, plain<hdrToggle>},
    {10, "save-games", str0, plain<saveGames>},
    {12, "launch-game", str0, plain<launchGameChannel>, ChannelRun::Worker},
    {13, "open-game-folder", str0, plain<openGameFolder>},
    {14, "scan-games", none, plain<scanGames>, ChannelRun::Worker},
    {34, "fetch-cover", none, plain<fetchCoverChannel>, ChannelRun::Worker},
    {35, "fetch-hero", none, plain<fetchHeroChannel>, ChannelRun::Worker},
    {36, "fetch-game-info", none, plain<fetchGameInfoChannel>, ChannelRun::Worker},
    {37, "fetch-image-url", none, plain<fetchImageUrlChannel>, ChannelRun::Worker},
    {38, "search-steam", none, plain<searchSteamChannel>, ChannelRun::Worker},
    {39, "search-msstore", none, plain<searchMsStore>, ChannelRun::Worker},
    {40, "search-sgdb", none, plain<searchSgdbChannel>, ChannelRun::Worker},
    {41, "store-media", obj0, plain<storeMedia>},
    {42, "delete-media", str0, plain<deleteMedia>},
    {46, "get-file-icon", str0, plain<getFileIcon>},
    {77, "game-running-read", none, plain<gameRunningRead>},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> gamesChannels() { return channels::kChannels; }

}  // namespace vxshell
