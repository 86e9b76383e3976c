// Channels of the library, overlay, analysis and input-bridge pages. Most of them
// unpack the arguments and call the owning part through ChannelServices; the
// media files, the overlay editor's edits, the source texts and the report
// files are handled here.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "core/channels_internal.h"
#include "core/fileutil.h"
#include "core/httpclient.h"
#include "core/settings.h"
#include "core/streamlog.h"

namespace fs = std::filesystem;

namespace vxch {

namespace {

// Goes through a wide string because a path built from narrow text on Windows would be read in the
// active code page, which breaks UTF-8 names with non-ASCII letters.
fs::path toPath(const std::string& utf8) { return fs::path(toWide(utf8)); }
std::string fromPath(const fs::path& p) { return toUtf8(p.wstring()); }

// Milliseconds of the steady clock. They count from an unspecified start, so the value is no
// calendar time and serves here only as a changing part of media file names.
std::uint64_t tickNowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Puts each remainder in front of the earlier ones, since the lowest digit comes out first. 1295
// gives 35 ("z"), then 35 again, so "zz". The loop body runs at least once, which makes 0 come out
// as "0" and not as an empty string.
std::string base36(std::uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

// Maps each byte to its 6-bit value. 255 marks bytes outside the alphabet and cannot clash with a
// real value, as those end at 63. The table is built once, on first use.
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

// Collects 6 bits per character and emits a byte whenever at least 8 are waiting. "TWFu" brings
// the count to 6, 12, 10 and 8, emitting after the second, third and fourth character, which gives
// "Man".
std::string base64Decode(std::string_view in) {
  const auto& table = base64DecodeTable();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const unsigned char v = table[c];
    // Padding and line breaks are skipped rather than treated as errors. "TQ==" leaves 12 bits:
    // one byte, "M", is emitted and the 4 left over are dropped at the end.
    if (v == 255) continue;
    // The shift may push old bits out of the 32-bit value. Those were already emitted, because
    // fewer than 8 bits are waiting at this point.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Refuses separators, the drive colon, wildcards and "..", so the text can be part of a file name
// without leading to another folder. An empty string passes, which is why storeMedia tests for
// that separately.
bool plainNamePart(const std::string& s) {
  return s.find_first_of("\\/:*?") == std::string::npos && s.find("..") == std::string::npos;
}

std::string mediaDir() { return joinPath(appDataDir(), "media"); }

// Names of the files directly inside dir (UTF-8).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw on a missing or unreadable folder. The loop
  // then ends and the names found so far, possibly none, are returned.
  std::error_code ec;
  for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fromPath(it->path().filename()));
  }
  return names;
}

// Falls back to def when the key is missing or has another type. find() on a JSON value that is no
// object also reports nothing found, so null or an array is accepted here.
double numberOr(const json& obj, const char* key, double def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return def;
  return it->get<double>();
}

// The same rule as numberOr, for strings: a number under the key gives def and is not converted.
std::string textOr(const json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- Library page

json hdrState(const json&) {
  const HdrReading r = svc().queryHdrState();
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

json hdrToggle(const json&) {
  HdrReading r = svc().queryHdrState();
  if (!r.capable) return json{{"capable", false}, {"enabled", false}};
  svc().setHdr(!r.enabled);
  // The state is read again after the switch, so the UI event and the answer carry what the system
  // reports and not what was requested.
  r = svc().queryHdrState();
  svc().sendToUi("hdr-status", r.enabled);
  return json{{"capable", r.capable}, {"enabled", r.enabled}};
}

json launchGameChannel(const json& args) { return svc().launchGame(args); }

// A non-string argument makes get_ref throw. An empty path, or one with a double quote, which no
// Windows path can contain, opens nothing and is still answered with true.
json openGameFolder(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  if (!path.empty() && path.find('"') == std::string::npos) svc().showInFolder(path);
  return true;
}

json scanGames(const json& args) { return svc().scanAllLibraries(args.empty() ? json::array() : args[0]); }

json fetchCoverChannel(const json& args) {
  const std::string name = optString(args, 0);
  const std::string appId = optString(args, 1);
  json cover = svc().fetchCover(name, appId);
  // A string is a found cover and ends the search. The Microsoft Store is asked by name only if no
  // app id was given; a failed lookup with an id gives null.
  if (cover.is_string()) return cover;
  if (appId.empty()) return svc().msStoreCoverFor(name);
  return nullptr;
}

json fetchHeroChannel(const json& args) { return svc().fetchHero(optString(args, 0), optString(args, 1)); }
json fetchGameInfoChannel(const json& args) { return svc().fetchGameInfo(optString(args, 0), optString(args, 1)); }
json fetchImageUrlChannel(const json& args) { return svc().fetchImageUrl(optString(args, 0)); }

// Only the exact text "hero" as second argument selects hero images. A missing or different value
// means covers.
static bool heroChoice(const json& args) { return optString(args, 1) == "hero" && args[1].is_string(); }

json searchSteamChannel(const json& args) { return svc().searchSteam(optString(args, 0), heroChoice(args)); }

json searchMsStore(const json& args) {
  // This source is only searched for covers, so a hero request gets an empty list without a
  // lookup.
  if (heroChoice(args)) return json::array();
  return svc().searchMsStoreCovers(optString(args, 0));
}

json searchSgdbChannel(const json& args) {
  // The key is taken from the settings on each search, so there is no copy here to refresh after a
  // change. Without a key the list is empty and no request is made.
  const std::string key = settingValue(loadSettings(), "steamGridDbKey", "");
  if (key.empty()) return json::array();
  return svc().searchSgdb(optString(args, 0), heroChoice(args) ? "hero" : "cover", key);
}

// Stores an image that the page sends as a data URL and returns the path of the new file. Refused
// input and a failed write both give null. All checks come before the first change on disk.
json storeMedia(const json& args) {
  const json& o = args[0];
  const std::string id = textOr(o, "id", "");
  const std::string kind = textOr(o, "kind", "");
  const std::string dataUrl = textOr(o, "dataUrl", "");
  const auto p = dataUrl.find(";base64,");
  if (id.empty() || kind.empty() || !startsWith(dataUrl, "data:image/") || p == std::string::npos ||
      p < 11 || !plainNamePart(id) || !plainNamePart(kind))
    return nullptr;
  // "data:image/" is 11 characters long, so the image type lies between 11 and p.
  // "data:image/png;base64,..." has p = 14 and gives "png"; the data starts 8 characters after p,
  // behind ";base64,".
  std::string ext = dataUrl.substr(11, p - 11);
  // Image types whose name differs from the usual file extension are translated. Others, such as
  // "png" or "webp", are used as they are once they pass the test below.
  if (ext == "jpeg") ext = "jpg";
  else if (ext == "x-icon") ext = "ico";
  else if (ext == "svg+xml") ext = "svg";
  // A page stored under the media host would open as a document there.
  if (ext.empty() || !plainNamePart(ext) || isDocumentExtension(ext)) return nullptr;
  const std::string bytes = base64Decode(std::string_view(dataUrl).substr(p + 8));
  const std::string dir = mediaDir();
  std::error_code ec;
  // A failure is not tested here. If the folder is missing afterwards, writing the file fails and
  // the answer is null.
  fs::create_directories(toPath(dir), ec);
  const std::string stem = id + "-" + kind;
  // Removes earlier images of the same id and kind, with or without a time part: "g1-cover.png" as
  // well as "g1-cover-k3f.jpg". listDir has collected the names beforehand, so the deletions do
  // not disturb a running directory iteration.
  for (const std::string& name : listDir(dir)) {
    if (startsWith(name, stem + ".") || startsWith(name, stem + "-")) removeFile(joinPath(dir, name));
  }
  // The time part normally gives a replacement a new path, so a copy that the page cached under
  // the old path is not shown in its place.
  const std::string target = joinPath(dir, stem + "-" + base36(tickNowMs()) + "." + ext);
  if (!writeFile(target, bytes)) return nullptr;
  return target;
}

json deleteMedia(const json& args) {
  const std::string& id = args[0].get_ref<const std::string&>();
  if (plainNamePart(id)) {
    const std::string dir = mediaDir();
    for (const std::string& name : listDir(dir)) {
      // The prefix without a kind covers the covers, heroes and other images that storeMedia saved
      // for this id.
      if (startsWith(name, id + "-")) removeFile(joinPath(dir, name));
    }
  }
  return true;
}

// Tries several sources in turn and returns the first picture as a data URL. A source that yields
// nothing lets the search go on; the general icon service is last, and its answer is returned
// unchanged.
json getFileIcon(const json& args) {
  const std::string& path = args[0].get_ref<const std::string&>();
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Steam's library cache: the smallest 40-hex-digit .jpg of the app's folder.
  if (lower.find("steamapps") != std::string::npos) {
    const std::string appId = svc().steamAppIdForExe(path);
    // The Steam folder is only looked up once an app id is known, as the cache path needs both.
    const std::string steam = appId.empty() ? std::string() : svc().steamPath();
    if (!appId.empty() && !steam.empty()) {
      static const std::regex cacheName("^[0-9a-f]{40}\\.jpg$", std::regex::icase);
      const std::string folder = joinPath(joinPath(joinPath(steam, "appcache"), "librarycache"), appId);
      std::string best;
      std::uintmax_t bestSize = 0;
      std::error_code ec;
      for (fs::directory_iterator it(toPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = fromPath(it->path().filename());
        if (!std::regex_match(name, cacheName)) continue;
        // Has its own error code because the loop condition tests ec. A file whose size cannot be
        // read is skipped and does not end the search.
        std::error_code sec;
        const auto size = it->file_size(sec);
        if (sec) continue;
        // An empty best means that no candidate was seen yet, so the initial size of 0 is not
        // compared with anything.
        if (best.empty() || size < bestSize) {
          best = fromPath(it->path());
          bestSize = size;
        }
      }
      if (!best.empty()) {
        const std::string bytes = readTextFile(best);
        if (!bytes.empty()) return "data:image/jpeg;base64," + base64Encode(bytes);
      }
    }
  }
  // A packaged app: the logos that its manifest names, then the usual names.
  const auto sep = path.find_last_of(kPathSeparator == '\\' ? "\\/" : "/");
  // A bare file name has no folder part. dir then stays empty and the manifest search is left out.
  const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
  if (!dir.empty() && fileExists(joinPath(dir, "appxmanifest.xml"))) {
    const std::string manifest = readTextFile(joinPath(dir, "appxmanifest.xml"));
    std::vector<std::string> candidates;
    for (const char* attr : {"Square150x150Logo", "Square44x44Logo", "Logo"}) {
      std::smatch m;
      // The pattern is not tied to the start of an attribute name, so "Logo" can also match a
      // longer name that ends in it. A candidate that appears twice only costs a second attempt.
      if (std::regex_search(manifest, m, std::regex(std::string(attr) + "=\"([^\"]+)\"")))
        candidates.push_back(m[1].str());
    }
    for (const char* fixed : {"SmallLogo.targetsize-96_altform-unplated.png", "Logo.png", "MediumLogo.png",
                              "StoreLogo.png", "SmallLogo.png"})
      candidates.emplace_back(fixed);
    for (std::string c : candidates) {
      if (c.find("..") != std::string::npos) continue;  // stays inside the package folder
      // Brings the separators of a manifest path into the platform's form: "Assets\Logo.png"
      // becomes "Assets/Logo.png" where the separator is a slash. c is a copy, so the list itself
      // stays unchanged.
      std::replace(c.begin(), c.end(), kPathSeparator == '\\' ? '/' : '\\', kPathSeparator);
      const std::string url = fileDataUrl(joinPath(dir, c));
      if (!url.empty()) return url;
    }
  }
  return svc().fileIconDataUrl(path);
}

json gameRunningRead(const json&) { return svc().isGameRunning(); }

// ---------------------------------------------------------------- Overlay page

json osdPreview(const json& args) {
  svc().setOsdPreview(args[0].get<bool>());
  return true;
}

json listGpus(const json&) {
  // Both driver interfaces are initialised before their devices are listed.
  svc().loadNvml();
  svc().initAdl();
  json out = json::array();
  const auto nv = svc().nvmlDeviceNames();
  // NVIDIA ids use the position in the name list, as in "nvml:0", while the AMD ids below use the
  // adapter's own index, which need not match its position.
  for (std::size_t i = 0; i < nv.size(); ++i) out.push_back({{"id", "nvml:" + std::to_string(i)}, {"label", nv[i]}});
  for (const AdlAdapter& a : svc().adlAdapters()) {
    std::string label = svc().cleanGpuName(a.name);
    if (!a.dedicated) label += " (Onboard)";
    out.push_back({{"id", "adl:" + std::to_string(a.index)}, {"label", label}});
  }
  return out;
}

// Takes the size that the overlay page measured. Fractions are cut off, so 299.7 becomes 299. A
// missing, non-numeric or non-positive size changes nothing, and the bounds set earlier stay in
// force.
json osdBoundsChannel(const json& args) {
  const json& o = args[0];
  const int w = static_cast<int>(std::trunc(numberOr(o, "w", 0)));
  const int h = static_cast<int>(std::trunc(numberOr(o, "h", 0)));
  if (w > 0 && h > 0) {
    OsdBoundsValue b;
    b.w = w;
    b.h = h;
    b.corner = settingValue(o, "corner", "tl");
    b.horiz = settingValue<bool>(o, "horiz", false);
    svc().setOsdBounds(b);
    // The window is placed after its bounds are stored. In edit mode it is not moved, so a new
    // size does not pull it away from where it is being edited; it is shown in either case.
    if (!svc().osdEditMode()) svc().placeOsdWindow();
    svc().showOsdWindow();
  }
  return true;
}

json osdEditDone(const json&) {
  svc().setOsdEditMode(false);
  return true;
}

json osdEdit(const std::string& channel, const json& args) {
  const json& v = args[0];
  // Each channel changes one setting, and only if the value has the type that its branch asks for.
  // Otherwise the settings stay as they are, and the configuration is still pushed to the overlay.
  updateSettings([&](AppSettings& s) {
    if (channel == "osd-edit-corner" && v.is_string()) {
      s["osdCorner"] = v;
    } else if (channel == "osd-edit-opacity" && v.is_number()) {
      s["osdOpacity"] = v;
    } else if (channel == "osd-edit-scale" && v.is_number()) {
      // Only the sign of the value counts, not its size: anything above 0 goes one step up, and 0
      // or less goes one step down.
      const double step = v.get<double>() > 0 ? 0.05 : -0.05;
      const double old = settingValue<double>(s, "osdScale", 1.0);
      // Rounds to two decimals so that repeated steps do not pile up floating-point error. From
      // 1.0 one step up gives about 105.5 before the cast, then 105, then 1.05.
      double scale = static_cast<double>(static_cast<long long>((old + step) * 100 + 0.5)) / 100;
      // Keeps the scale between 0.5 and 2.0. A step up from 2.0 yields 2.05 and is set back to
      // 2.0.
      scale = std::max(0.5, std::min(2.0, scale));
      s["osdScale"] = scale;
    } else if (channel == "osd-edit-theme" && v.is_string()) {
      s["osdTheme"] = v;
    } else if (channel == "osd-edit-fields") {
      s["osdFields"] = v;
    } else if (channel == "osd-edit-order" && v.is_array()) {
      s["osdOrder"] = v;
    }
  });
  svc().pushOsdConfig();
  return true;
}

json setupOsd(const json&) {
  AppSettings stored;
  updateSettings([&](AppSettings& s) {
    // The earlier refusal is withdrawn before the setup starts, so the stored settings no longer
    // say declined while it runs. The copy taken in the same update becomes the answer.
    s["osdSetupDeclined"] = false;
    stored = s;
  });
  svc().startOsdSetup();
  return stored;
}

// Describes in text where the overlay gets its GPU, CPU and frame-rate values. Each chain of
// conditions runs from the preferred source to the fallback, so the order of the tests decides the
// text.
json osdSources(const json&) {
  svc().loadNvml();
  svc().initAdl();
  const json m = svc().readMahmCached();
  const bool mahmGpu = m.is_object() && m.contains("gpuTemp");
  const bool mahmCpu = m.is_object() && m.contains("cpuTemp");
  const AppSettings s = loadSettings();
  const bool declined = settingValue<bool>(s, "osdSetupDeclined", false);
  std::string gpu, cpu, fps;
  if (!svc().nvmlDeviceNames().empty()) gpu = "NVIDIA-Treiber (NVML)";
  else if (svc().amdAdapterSelected()) gpu = "AMD-Treiber (ADL)";
  else if (mahmGpu) gpu = "MSI Afterburner";
  else gpu = "keine erkannt";
  // Afterburner's CPU temperature wins, then a sensor broker that is already running. Next comes a
  // complete but idle setup, which needs a module for this CPU, the installed driver and the
  // scheduled task together.
  if (mahmCpu) cpu = "MSI Afterburner";
  else if (svc().senseBrokerAlive()) cpu = "PawnIO-Treiber";
  else if (!svc().pawnIoModuleForCpu().empty() && svc().isPawnIoInstalled() &&
           svc().schtaskPresentCached("VarnixOSD-Sensors"))
    cpu = "PawnIO-Treiber (startet mit dem OSD)";
  else if (declined) cpu = "nicht eingerichtet (nur Last/RAM/Takt)";
  else cpu = "Einrichtung folgt beim OSD-Start (bis dahin Last/RAM/Takt)";
  const std::string src = settingValue(s, "osdFpsSource", "auto");
  // "rtss" is reported as chosen even if RTSS is not present. "presentmon" passes over a present
  // RTSS, and any other value, such as "auto", takes RTSS when it is there.
  if (src == "rtss" || (src != "presentmon" && svc().rtssPresent())) fps = "RTSS/Afterburner";
  else if (svc().schtaskPresentCached("VarnixOSD-FPS")) fps = "PresentMon";
  else if (declined) fps = "nicht eingerichtet";
  else fps = "PresentMon (Einrichtung folgt beim OSD-Start)";
  return json{{"gpu", gpu}, {"cpu", cpu}, {"fps", fps}};
}

json netStatRead(const json&) { return svc().readNetStats(); }

json netStatReset(const json& args) {
  bool all = false;
  std::string gamePath;
  if (!args.empty() && args[0].is_object()) {
    all = settingValue<bool>(args[0], "alle", false);
    gamePath = settingValue(args[0], "gamePath", "");
  }
  const std::string counted = svc().netStatGamePath();
  bool reset = false;
  // Without "alle" the reset applies only if the named game is the one being counted. The test for
  // an empty path keeps a request without a game from matching when nothing is counted.
  if (all || (!counted.empty() && counted == gamePath)) {
    std::uint64_t in = 0, out = 0;
    bool active = false;
    // The current counters become the new baseline. If they cannot be read, the old baseline
    // stays.
    if (svc().readNetCounters(in, out, active)) svc().setNetStatBaseline(in, out);
    reset = true;
  }
  return json{{"ok", true}, {"laufendeZaehlungZurueckgesetzt", reset}};
}

json toggleOsdChannel(const json&) {
  svc().toggleOsd();
  return true;
}

// ---------------------------------------------------------------- Analysis page

std::string reportFileArg(const json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) return std::string();
  const std::string& s = args[0].get_ref<const std::string&>();
  // "report-" and ".json" together are 12 characters, so the length test keeps them from
  // overlapping and keeps size() - 5 from wrapping below zero. Refusing separators keeps the name
  // inside the analysis folder.
  if (s.size() < 12 || s.find_first_of("\\/") != std::string::npos || !startsWith(s, "report-") ||
      s.compare(s.size() - 5, 5, ".json") != 0)
    return std::string();
  return s;
}

namespace {
std::string reportPath(const std::string& name) { return joinPath(svc().analyzeDir(), name); }

// Parses without exceptions. Broken or empty text gives a discarded value, which is no object, so
// callers must test is_object() before they use the result.
json readReport(const std::string& name) { return json::parse(readTextFile(reportPath(name)), nullptr, false); }

bool writeReport(const std::string& name, const json& report) {
  // Writes compact JSON. Invalid UTF-8 in a report is replaced, where the default setting would
  // make dump() throw.
  return writeFile(reportPath(name), report.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Picks the fields for the list out of a full report, with defaults for missing ones. r is const,
// so "share" may only be indexed after contains(); without it the entry is null.
json reportSummary(const std::string& file, const json& r) {
  auto num = [&](const char* k) { return settingValue<double>(r, k, 0.0); };
  return json{{"file", file},
              {"wall", settingValue(r, "wall", "")},
              {"game", settingValue(r, "game", "")},
              {"durS", num("durS")},
              {"spikes", settingValue<long long>(r, "spikes", 0)},
              {"avgFps", num("avgFps")},
              {"p1LowFps", num("p1LowFps")},
              {"spikesPerMin", num("spikesPerMin")},
              {"verdictKey", settingValue(r, "verdictKey", "")},
              {"verdictName", settingValue(r, "verdictName", "")},
              {"note", settingValue(r, "note", "")},
              {"share", r.contains("share") ? r["share"] : json()}};
}
}  // namespace

json anBounds(const json& args) {
  const json& o = args[0];
  const int w = static_cast<int>(std::trunc(numberOr(o, "w", 0)));
  const int h = static_cast<int>(std::trunc(numberOr(o, "h", 0)));
  if (w > 0 && h > 0) {
    // The old bounds are fetched before the new ones are set, since both the comparison and the
    // first-time test below depend on them.
    const AnalysisBoundsValue before = svc().analysisOsdBounds();
    if (!before.known || before.w != w || before.h != h) {
      svc().setAnalysisOsdBounds(w, h);
      svc().placeAnalyzeOsd();
      svc().applyAnalyzeOsdClickThrough();
      // Only the first known size shows the window, and only during a measurement or preview.
      // Later changes of size place it again but leave its visibility alone.
      if (!before.known && (svc().analysisMeasuring() || svc().analysisPreview())) svc().showAnalyzeOsd(true);
    }
  }
  return true;
}

json analyzeToggle(const json&) {
  svc().postShellAction(6);
  return true;
}
json analyzeStop(const json&) {
  svc().requestAnalysisStop();
  return true;
}
json analyzeStatus(const json&) {
  // The task check comes before the push, so the status goes out after it. The page gets the
  // status through that push; the return value is only an acknowledgement.
  svc().ensureAnalyzeTaskChecked();
  svc().pushAnalyzeStatus();
  return true;
}
json analyzeOsdPreview(const json& args) {
  svc().setAnalyzeOsdPreview(args[0].get<bool>());
  return true;
}

// Lists summaries of the stored reports. The folder decides what is listed and the cache only
// saves parsing, so a deleted report disappears from the list even if its summary is still cached.
json analyzeList(const json&) {
  struct Cached {
    std::uint64_t stamp;
    json summary;
  };
  static std::map<std::string, Cached> cache;  // UI thread only
  struct Item {
    std::string name;
    std::uint64_t stamp;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (fs::directory_iterator it(toPath(svc().analyzeDir()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fromPath(it->path().filename());
    if (!startsWith(name, "report-") || name.size() < 12 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::error_code sec;
    const std::uint64_t size = it->file_size(sec);
    const auto mtime = it->last_write_time(sec);
    const std::uint64_t t = static_cast<std::uint64_t>(mtime.time_since_epoch().count());
    // Size and modification time are combined into one stamp. Saving a note rewrites the file and
    // so normally changes the stamp, which makes the next list read the report again.
    items.push_back({name, size ^ t});
  }
  // Directory order is unspecified, so the names are sorted in descending order before the list is
  // cut. The stamp would only decide between equal names.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const std::wstring wa = toWide(a.name), wb = toWide(b.name);
    if (wa != wb) return wa > wb;
    return a.stamp > b.stamp;
  });
  json out = json::array();
  for (const Item& item : items) {
    // Counts the summaries and not the files, so an unreadable report does not use up one of the
    // 100 places.
    if (out.size() >= 100) break;
    auto c = cache.find(item.name);
    if (c != cache.end() && c->second.stamp == item.stamp) {
      out.push_back(c->second.summary);
      continue;
    }
    const json r = readReport(item.name);
    // Unreadable reports are left out and not cached, so the next call tries them again.
    if (!r.is_object()) continue;
    json summary = reportSummary(item.name, r);
    cache[item.name] = Cached{item.stamp, summary};
    out.push_back(std::move(summary));
  }
  return out;
}

json analyzeGet(const json& args) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return nullptr;
  json r = readReport(name);
  // A discarded parse result is turned into null, so the page receives either the report object or
  // null.
  return r.is_object() ? r : json();
}

json analyzeDelete(const json& args) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return false;
  return removeFile(reportPath(name));
}

json analyzeWerkbank(const json& args) {
  std::string name;
  if (!args.empty() && args[0].is_string()) {
    name = reportFileArg(args);
    // No argument or an empty string opens the workbench without a report. A non-empty name that
    // reportFileArg rejects is an error and opens nothing.
    if (name.empty() && !args[0].get_ref<const std::string&>().empty()) return false;
  }
  svc().openWorkbench(name);
  return true;
}

// Reads the whole report, replaces one key and writes it back, so the other keys are kept. The
// name is the first argument and the new value, of any JSON type, the second.
static json rewriteReportKey(const json& args, const char* key) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return false;
  json r = readReport(name);
  // Stops before writing, so a report that cannot be parsed is not overwritten.
  if (!r.is_object()) return false;
  r[key] = args[1];
  return writeReport(name, r);
}

json analyzeNote(const json& args) { return rewriteReportKey(args, "note"); }
json analyzeNoteShare(const json& args) { return rewriteReportKey(args, "share"); }

json analyzeShare(const json& args) {
  const std::string text = args[0].dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit applies to the bytes of the serialised text: 250000 still go out, and a letter such
  // as "ä" counts as two.
  if (text.size() >= 250001) return json{{"ok", false}, {"error", "zu-gross"}};
  const HttpResult r = httpPostJson(svc().reportServiceUrl(), text, 20000);
  if (r.status == 0) return json{{"ok", false}, {"error", "kein-netz"}};
  json body = json::parse(r.body, nullptr, false);
  // Any JSON object from the service is passed on, whatever the HTTP status, so the service's own
  // error answers reach the page.
  if (body.is_object()) return body;
  return json{{"ok", false}, {"error", "antwort-unlesbar"}};
}

json analyzeUnshare(const json& args) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return false;
  json r = readReport(name);
  if (!r.is_object() || !r.contains("share")) return false;
  const json& share = r["share"];
  // The request needs both id and token. If "share" is no object or lacks one of them, no request
  // is made and only the local entry is removed.
  const std::string id = share.is_object() ? textOr(share, "id", "") : std::string();
  const std::string token = share.is_object() ? textOr(share, "token", "") : std::string();
  if (!id.empty() && !token.empty()) {
    // The id and token come from the service; they are encoded so that they stay query values.
    std::string url = svc().reportServiceUrl();
    // A service address that already has a query is continued with "&"; otherwise "?" starts one.
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "a=del&id=" + urlEncode(id) + "&token=" + urlEncode(token);
    httpGet(url, "", 15000);
  }
  r.erase("share");
  writeReport(name, r);
  return true;
}

// ---------------------------------------------------------------- Input bridge

json ibListDevices(const json&) { return svc().listHidDevices(); }
json ibGetProfiles(const json&) { return svc().loadInputProfiles(); }

json ibSaveProfiles(const json& args) {
  writeFile(svc().inputProfilesPath(), serializeSettings(args[0]));
  return true;
}

json ibStart(const json& args) {
  // A missing argument or one that is not an object starts the bridge with an empty profile.
  const json profile = (!args.empty() && args[0].is_object()) ? args[0] : json::object();
  if (svc().isVigemBusInstalled()) {
    svc().clearAutoActivatedGamePath();
    const bool ok = svc().startInputBridge(profile, "manuell", false);
    return json{{"ok", ok}};
  }
  updateSettings([](AppSettings& s) { s["inputBridgeSetupDeclined"] = false; });
  // Without the ViGEmBus driver the wanted profile is stored before the setup is offered, so it is
  // already there when the setup begins. "setup" in the answer tells the page that this is not a
  // plain failure.
  svc().setPendingBridgeStart(profile);
  svc().offerInputBridgeSetup();
  return json{{"ok", false}, {"setup", true}};
}

json ibStop(const json&) {
  svc().clearAutoActivatedGamePath();
  svc().stopInputBridge("manuell");
  return true;
}

json ibSetProfile(const json& args) {
  svc().setActiveMapping(args[0]);
  return true;
}

json ibMonitor(const json& args) {
  // Only a real true switches the monitor on. A missing argument, a number or a text switches it
  // off and does not throw; ibCapture follows the same rule.
  svc().setInputMonitor(!args.empty() && args[0].is_boolean() && args[0].get<bool>());
  return true;
}

json ibCapture(const json& args) {
  svc().setInputCapture(!args.empty() && args[0].is_boolean() && args[0].get<bool>());
  return true;
}

json ibStatus(const json&) { return svc().inputBridgeStatus(); }

json ibSelftest(const json&) {
  const int slot = svc().virtualPadUserIndex();
  PadReading p;
  // A negative slot means there is no pad to read, so the read is not tried. p is used only after
  // a successful read.
  if (slot >= 0 && svc().readPadState(slot, p)) {
    return json{{"ok", true}, {"slot", slot}, {"buttons", p.buttons}, {"lx", p.lx}, {"ly", p.ly},
                {"rx", p.rx}, {"ry", p.ry}, {"lt", p.lt}, {"rt", p.rt}};
  }
  return json{{"ok", false}};
}

}  // namespace vxch
