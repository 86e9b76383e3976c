// The channel table and its matching.
#include "core/channels.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "core/channels_internal.h"
#include "core/fileutil.h"
#include "core/settings.h"
#include "core/streamlog.h"

using nlohmann::json;

namespace vxch {

// A missing argument, one of another type and args that are no array all give the empty string, so
// a caller cannot tell them from a real "".
std::string optString(const json& args, std::size_t i) {
  if (args.is_array() && args.size() > i && args[i].is_string()) return args[i].get<std::string>();
  return std::string();
}

namespace {

// Argument tests.
bool none(const json&) { return true; }
// In these tests the size check has to come first: indexing a const json array past its end is
// undefined. They may rely on an array, because dispatchChannel replaces anything else with an
// empty one.
bool str0(const json& a) { return a.size() >= 1 && a[0].is_string(); }
bool obj0(const json& a) { return a.size() >= 1 && a[0].is_object(); }
bool bool0(const json& a) { return a.size() >= 1 && a[0].is_boolean(); }
// Only the presence counts; a JSON null passes too.
bool any0(const json& a) { return a.size() >= 1; }
bool str01(const json& a) { return a.size() >= 2 && a[0].is_string() && a[1].is_string(); }
// The first argument may be of any type here; the handler has to check it itself.
bool str1(const json& a) { return a.size() >= 2 && a[1].is_string(); }
bool obj1(const json& a) { return a.size() >= 2 && a[1].is_object(); }

// One row of the dispatch table. When `test` refuses the arguments the row is passed over, so a
// known channel with wrong arguments ends like an unknown one, with null.
struct Entry {
  const char* name;
  bool (*test)(const json&);
  Handler handler;  // nullptr: a streaming channel, answered by streamChannel
};

// Table order is the order in which names are tested. "osd-edit-" (the six
// editor channels) is a prefix entry, tested right after "osd-edit-done".
const Entry kTable[] = {
    {"check-for-updates", none, checkForUpdates},
    {"download-update", none, downloadUpdateChannel},
    {"install-update", none, installUpdate},
    {"restart-app", none, restartApp},
    {"hdr-state", none, hdrState},
    {"hdr-toggle", none, hdrToggle},
    {"get-app-settings", none, getAppSettings},
    {"set-app-settings", obj0, setAppSettings},
    {"set-hotkey", none, setHotkey},
    {"save-games", str0, saveGames},
    {"save-prefs", str0, savePrefs},
    {"launch-game", str0, launchGameChannel},
    {"open-game-folder", str0, openGameFolder},
    {"scan-games", none, scanGames},
    {"start-broadcast", none, nullptr},
    {"stop-broadcast", none, nullptr},
    {"queue-copy-link", none, nullptr},
    {"broadcast-status", none, nullptr},
    {"list-viewers", none, nullptr},
    {"kick-viewer", str0, nullptr},
    {"doorman-decide", str01, nullptr},
    {"doorman-lists", none, nullptr},
    {"doorman-remove", str01, nullptr},
    {"preview-whep", str0, nullptr},
    {"preview-whep-stop", str0, nullptr},
    {"set-hdr-tonemap", none, nullptr},
    {"list-sources", none, nullptr},
    {"r-log", none, rLog},
    {"test-connectivity", none, nullptr},
    {"group-start", none, nullptr},
    {"group-join", str0, nullptr},
    {"group-leave", none, nullptr},
    {"group-status", none, nullptr},
    {"fetch-cover", none, fetchCoverChannel},
    {"fetch-hero", none, fetchHeroChannel},
    {"fetch-game-info", none, fetchGameInfoChannel},
    {"fetch-image-url", none, fetchImageUrlChannel},
    {"search-steam", none, searchSteamChannel},
    {"search-msstore", none, searchMsStore},
    {"search-sgdb", none, searchSgdbChannel},
    {"store-media", obj0, storeMedia},
    {"delete-media", str0, deleteMedia},
    {"browse-game", none, browseGame},
    {"browse-icon", none, browseIcon},
    {"browse-scan-folder", none, browseScanFolder},
    {"get-file-icon", str0, getFileIcon},
    {"an-bounds", obj0, anBounds},
    {"analyze-toggle", none, analyzeToggle},
    {"analyze-stop", none, analyzeStop},
    {"analyze-status", none, analyzeStatus},
    {"analyze-osd-preview", bool0, analyzeOsdPreview},
    {"osd-preview", bool0, osdPreview},
    {"analyze-list", none, analyzeList},
    {"analyze-get", none, analyzeGet},
    {"analyze-delete", none, analyzeDelete},
    {"analyze-werkbank", none, analyzeWerkbank},
    {"analyze-note", str1, analyzeNote},
    {"analyze-share", obj0, analyzeShare},
    {"analyze-note-share", obj1, analyzeNoteShare},
    {"analyze-unshare", any0, analyzeUnshare},
    {"list-gpus", none, listGpus},
    {"osd-bounds", obj0, osdBoundsChannel},
    {"osd-edit-done", none, osdEditDone},
    {"osd-edit-", any0, nullptr},  // prefix entry: the overlay editor's edits
    {"setup-osd", none, setupOsd},
    {"osd-sources", none, osdSources},
    {"input-bridge-list-devices", none, ibListDevices},
    {"input-bridge-get-profiles", none, ibGetProfiles},
    {"input-bridge-save-profiles", obj0, ibSaveProfiles},
    {"input-bridge-start", none, ibStart},
    {"input-bridge-stop", none, ibStop},
    {"input-bridge-set-profile", obj0, ibSetProfile},
    {"input-bridge-monitor", none, ibMonitor},
    {"input-bridge-capture", none, ibCapture},
    {"input-bridge-status", none, ibStatus},
    {"net-stat-read", none, netStatRead},
    {"game-running-read", none, gameRunningRead},
    {"net-stat-reset", none, netStatReset},
    {"input-bridge-selftest", none, ibSelftest},
    {"toggle-window", none, toggleWindow},
    {"toggle-osd", none, toggleOsdChannel},
    {"minimize-window", none, minimizeWindow},
    {"toggle-maximize", none, toggleMaximize},
    {"close-window", none, closeWindow},
    {"wb-ctl", str0, wbCtl},
    {"shell-open-external", none, shellOpenExternal},
};

// Used only to list the names in channelNames(). Dispatch goes by the prefix, so a new editor
// channel would reach osdEdit without an entry here but would be missing from the list.
const char* const kOsdEditNames[] = {"osd-edit-corner", "osd-edit-opacity", "osd-edit-scale",
                                     "osd-edit-theme",  "osd-edit-fields",  "osd-edit-order"};

}  // namespace

// The initial streamChannel service: a fixed answer chosen by the channel's name alone, mostly an
// inactive, failed or empty result in the form of an object, array or boolean.
json defaultStreamChannel(const std::string& channel, const json& args) {
  (void)args;
  const json inactive = {{"active", false}};
  if (channel == "start-broadcast" || channel == "stop-broadcast" || channel == "broadcast-status") return inactive;
  if (channel == "queue-copy-link" || channel == "kick-viewer") return json{{"ok", false}};
  if (channel == "list-viewers" || channel == "list-sources") return json::array();
  if (channel == "doorman-decide") return false;
  if (channel == "doorman-lists") return json{{"banned", json::array()}, {"regulars", json::array()}};
  if (channel == "doorman-remove" || channel == "preview-whep-stop") return true;
  if (channel == "preview-whep") return json{{"ok", false}, {"answer", ""}, {"session", nullptr}};
  if (channel == "group-start" || channel == "group-join")
    return json{{"active", false}, {"error", "stream-start-failed"}};
  if (channel == "group-leave" || channel == "group-status") return inactive;
  return nullptr;  // set-hdr-tonemap, test-connectivity: nothing to answer without streaming
}

// Returns the game list from games.json, or the last list that parsed in this process when the
// file does not hold a JSON array. An empty array counts as a good list and replaces the
// remembered one. Before the first good read the fallback is an empty array.
json defaultReadLibraryGames() {
  static std::mutex libraryMutex;
  static json lastGoodLibrary;
  const std::string text = readTextFile(joinPath(appDataDir(), "games.json"));
  // With exceptions turned off, broken text yields a discarded value, for which is_array() is
  // false.
  json parsed = json::parse(text, nullptr, false);
  // Guards only the remembered list; the file is read and parsed outside the lock. The returned
  // copy is made while the lock is still held.
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (parsed.is_array()) {
    lastGoodLibrary = parsed;
    return parsed;
  }
  if (lastGoodLibrary.is_array()) {
    appendStreamLog("readLibraryGames: games.json nicht lesbar -> letzter guter Stand (" +
                    std::to_string(lastGoodLibrary.size()) + " Spiele)");
    return lastGoodLibrary;
  }
  return json::array();
}

// Takes the path from the services, so a replaced inputProfilesPath is honoured. Only the top
// level is checked: an object that lacks one of the three keys is returned as it is.
json defaultLoadInputProfiles() {
  json parsed = json::parse(readTextFile(svc().inputProfilesPath()), nullptr, false);
  if (parsed.is_object()) return parsed;
  return json{{"profiles", json::object()}, {"gameLinks", json::object()}, {"defaultProfile", nullptr}};
}

}  // namespace vxch

using namespace vxch;

// Shortens a graphics card's name for display: "AMD Radeon(TM) Graphics" becomes "AMD Radeon
// Graphics", then "Radeon Graphics", then "Radeon". The marks go first, so that one at the very
// end does not keep "Graphics" from matching there. A name of blanks alone gives the empty string.
std::string defaultCleanGpuName(const std::string& name) {
  static const std::regex marks("\\((R|TM)\\)");
  static const std::regex amd("^AMD\\s+");
  static const std::regex graphics("\\s+Graphics$");
  std::string s = std::regex_replace(name, marks, "");
  s = std::regex_replace(s, amd, "");
  s = std::regex_replace(s, graphics, "");
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Fills the services with their defaults. They are plain assignable members, so code that holds
// the reference from channelServices() can put another function in place, for example a real
// streamChannel.
ChannelServices::ChannelServices() {
  streamChannel = defaultStreamChannel;
  startInstaller = vxchos::startInstaller;
  pickFile = vxchos::pickFile;
  openExternalUrl = vxchos::openExternalUrl;
  showInFolder = vxchos::showInFolder;
  executablePath = vxchos::executablePath;
  startProcess = vxchos::startProcess;
  steamPath = vxchos::steamPath;
  readPadState = vxchos::readPadState;
  loadInputProfiles = defaultLoadInputProfiles;
  // The path is worked out at each call and not when the services are built.
  inputProfilesPath = [] { return joinPath(appDataDir(), "input-profiles.json"); };
  cleanGpuName = defaultCleanGpuName;
  analyzeDir = [] { return joinPath(appDataDir(), "analyze"); };
  reportServiceUrl = [] {
    const char* env = std::getenv("VARNIX_REPORT_URL");
    // A variable that is set but empty counts as not set.
    if (env && *env) return std::string(env);
    return std::string("https://reports.varnix.app/bericht.php");
  };
  readLibraryGames = defaultReadLibraryGames;
}

// Built on first use and shared by the whole process; what one caller assigns, the others see.
ChannelServices& channelServices() {
  static ChannelServices services;
  return services;
}

// Lists the channels in table order, with the prefix entry replaced by the six editor names at its
// place. The list is built once, and the reference stays valid until the program ends.
const std::vector<std::string>& channelNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Entry& e : kTable) {
      // Wrapping the name in a string_view compares the characters; a bare == would compare
      // pointers.
      if (std::string_view(e.name) == "osd-edit-") {
        for (const char* n : kOsdEditNames) v.emplace_back(n);
      } else {
        v.emplace_back(e.name);
      }
    }
    return v;
  }();
  return names;
}

// Walks the table and lets the first entry whose name and argument test both fit answer the call.
// The result is null when none does.
json dispatchChannel(const std::string& channel, const json& argsIn) {
  // Lives until the function returns, so it spans the handler's whole run.
  ChannelFrameScope frame;
  static const json kEmpty = json::array();
  // Null, an object or a single value counts as no arguments, so channels tested with `none` still
  // run. kEmpty is static so that the reference can bind to it without a copy.
  const json& args = argsIn.is_array() ? argsIn : kEmpty;
  for (const Entry& e : kTable) {
    const std::string_view name(e.name);
    if (name == "osd-edit-") {
      // "osd-edit-done" starts with this prefix too, but its own entry comes earlier and accepts
      // any arguments, so it does not get here.
      if (startsWith(channel, name) && e.test(args)) return osdEdit(channel, args);
      continue;
    }
    if (channel != name || !e.test(args)) continue;
    if (e.handler) return e.handler(args);
    // Read from the services at each call, so a replacement takes effect with the next message.
    return svc().streamChannel(channel, args);
  }
  return nullptr;
}

// The match is exact, including case; a key that is not in the set gives false.
bool streamNoRestartKey(const std::string& key) {
  static const std::set<std::string> keys = {
      "streamBufferMs",  "streamAdaptive", "streamTurnEnabled", "streamTurnUrl",     "streamTurnUser",
      "streamTurnPass",  "streamTurnForce", "streamForceIPv6",  "streamLastHosts",   "streamHotkey",
      "streamFastRestart", "streamDoorman"};
  return keys.count(key) > 0;
}

// Accepts only http and https URLs and checks them in stages: length and characters, scheme,
// authority, host, port, percent escapes. The first failure returns false. Path, query and
// fragment are held only to the character and escape rules.
bool isOpenableWebUrl(const std::string& url) {
  if (url.size() > 4096) return false;
  // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and
  // fall under the <= 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  std::size_t pos;
  if (startsWith(url, "http://")) {
    pos = 7;
  } else if (startsWith(url, "https://")) {
    pos = 8;
  } else {
    return false;
  }
  // authority: [userinfo@]host[:port]; userinfo is refused (it hides the real host).
  const std::size_t end = url.find_first_of("/?#", pos);
  const std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  std::string port;
  if (host[0] == '[') {
    const auto close = host.find(']');
    // At least two characters must stand between the brackets: "[::]" has close 3 and passes,
    // "[:]" has close 2 and fails.
    if (close == std::string::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    // After the bracket there may be nothing or a colon with a port, so "[::1]80" is refused.
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splits at the first colon. With "a:1:2" the port becomes "1:2", which the digit test below
    // refuses.
    const auto colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up let host names written in UTF-8 through.
      if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || u >= 0x80)) return false;
    }
  }
  if (!port.empty()) {
    // Five digits at most keep the value under 100000, so strtol cannot overflow. The digit test
    // also shuts out the signs that strtol would accept.
    if (port.size() > 5) return false;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long p = std::strtol(port.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return false;
  }
  // Percent escapes must be complete.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Both digits must lie inside the text: "a%2" has i 1 and size 3, so 3 >= 3 refuses it, while
    // "a%2F" has size 4 and passes.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
      return false;
  }
  return true;
}
