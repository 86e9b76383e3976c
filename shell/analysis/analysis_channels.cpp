// The channels of the analysis page, its overlay and the workbench.
#include "analysis/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "host/channel_helpers.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace channels {
namespace {


namespace {
// The report service: VARNIX_REPORT_URL when set, else the product's service.
std::string reportServiceUrl() {
  // Both tests are needed: getenv gives null for an unset variable, and a variable set to the
  // empty text falls back to the default as well.
  const char* env = std::getenv("VARNIX_REPORT_URL");
  if (env && *env) return std::string(env);
  return std::string("https://reports.varnix.app/bericht.php");
}

// Joins without checking, so the name must come from reportFileArg or from the folder listing.
std::string reportPath(const std::string& name) { return joinPath(analyzeDir(), name); }

// With exceptions switched off, text that does not parse gives a discarded value. That value is
// not an object, so callers test is_object() instead of catching.
json readReport(const std::string& name) { return json::parse(readTextFile(reportPath(name)), nullptr, false); }

bool writeReport(const std::string& name, const json& report) {
  // The replace handler puts a substitute character where a string holds invalid UTF-8; the
  // default handler would throw and the report would not be written.
  return writeFile(reportPath(name), report.dump(-1, ' ', false, json::error_handler_t::replace));
}

json reportSummary(const std::string& file, const json& r) {
  auto num = [&](const char* k) { return settingValue<double>(r, k, 0.0); };
  // On a const json, operator[] needs an existing key, so contains() is asked before "share" is
  // read; a report without one gives null.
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

// Takes the overlay's size as reported by its page. Fractions are cut, so 520.7 becomes 520, and
// unless both sides are positive the report is ignored and the last good size stays.
json anBounds(const json& args) {
  const json& o = args[0];
  const int w = static_cast<int>(std::trunc(numberOr(o, "w", 0)));
  const int h = static_cast<int>(std::trunc(numberOr(o, "h", 0)));
  if (w > 0 && h > 0) {
    // A copy, because known is overwritten below and the final test needs the state from before
    // this call.
    const AnalysisOsdBounds before = analysisOsdBounds;
    if (!before.known || before.w != w || before.h != h) {
      analysisOsdBounds.w = w;
      analysisOsdBounds.h = h;
      analysisOsdBounds.known = true;
      placeAnalyzeOsd();
      applyAnalyzeOsdClickThrough();
      // Only the first known size shows the overlay, and only during a measurement or preview;
      // later sizes just place it again.
      if (!before.known && (analysisMeasuring() || analysisPreview.load())) showAnalyzeOsd(true);
    }
  }
  return true;
}

json analyzeToggle(const json&) {
  postShellAction(ShellAction::ToggleAnalysis);
  return true;
}
json analyzeStop(const json&) {
  vxshell::requestAnalysisStop();
  return true;
}
json analyzeStatus(const json&) {
  vxshell::ensureAnalyzeTaskChecked();
  vxshell::pushAnalyzeStatus();
  return true;
}
json analyzeOsdPreview(const json& args) {
  // get<bool>() throws on any other type, so the argument rule in kChannels has to turn such calls
  // away first.
  vxshell::setAnalyzeOsdPreview(args[0].get<bool>());
  return true;
}

// Lists the folder, sorts the names in descending order and summarises up to 100 reports.
// Summaries stay cached between calls, so a report is parsed again only when its stamp has
// changed.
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
  // The error_code forms do not throw: a folder that is missing or cannot be read ends the loop
  // and gives an empty list.
  for (fs::directory_iterator it(toPath(analyzeDir()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fromPath(it->path().filename());
    // Twelve is the length of "report-" plus ".json"; shorter names could let the two overlap.
    if (!startsWith(name, "report-") || name.size() < 12 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::error_code sec;
    const std::uint64_t size = it->file_size(sec);
    const auto mtime = it->last_write_time(sec);
    const std::uint64_t t = static_cast<std::uint64_t>(mtime.time_since_epoch().count());
    // Size and modification time are folded into one number, so rewriting a report normally gives
    // a new stamp and retires its cached summary.
    items.push_back({name, size ^ t});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const std::wstring wa = toWide(a.name), wb = toWide(b.name);
    if (wa != wb) return wa > wb;
    return a.stamp > b.stamp;
  });
  json out = json::array();
  for (const Item& item : items) {
    // The limit counts accepted summaries, not files, so a report that cannot be parsed takes no
    // place in the list.
    if (out.size() >= 100) break;
    auto c = cache.find(item.name);
    if (c != cache.end() && c->second.stamp == item.stamp) {
      out.push_back(c->second.summary);
      continue;
    }
    const json r = readReport(item.name);
    if (!r.is_object()) continue;
    json summary = reportSummary(item.name, r);
    // The cache gets its copy before the summary is moved into the answer.
    cache[item.name] = Cached{item.stamp, summary};
    out.push_back(std::move(summary));
  }
  return out;
}

json analyzeGet(const json& args) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return nullptr;
  json r = readReport(name);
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
    // reportFileArg answers empty both for an empty text and for a refused name. Looking at the
    // original text separates them: "" opens the workbench without a report, a bad name opens
    // nothing.
    if (name.empty() && !args[0].get_ref<const std::string&>().empty()) return false;
  }
  vxshell::openWorkbench(name);
  return true;
}

// Reads the whole report, replaces one key and writes everything back. args[1] is read unchecked,
// so the channel's argument rule must guarantee it.
json rewriteReportKey(const json& args, const char* key) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return false;
  json r = readReport(name);
  if (!r.is_object()) return false;
  r[key] = args[1];
  return writeReport(name, r);
}

json analyzeNote(const json& args) { return rewriteReportKey(args, "note"); }
json analyzeNoteShare(const json& args) { return rewriteReportKey(args, "share"); }

json analyzeShare(const json& args) {
  const std::string text = args[0].dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit is on the serialised bytes: 250000 still go out, 250001 are refused before any
  // request.
  if (text.size() >= 250001) return json{{"ok", false}, {"error", "zu-gross"}};
  const HttpResult r = httpPostJson(reportServiceUrl(), text, 20000);
  if (r.status == 0) return json{{"ok", false}, {"error", "kein-netz"}};
  json body = json::parse(r.body, nullptr, false);
  // Any JSON object is passed on whatever the HTTP status, so the service's own refusal reaches
  // the page unchanged.
  if (body.is_object()) return body;
  return json{{"ok", false}, {"error", "antwort-unlesbar"}};
}

json analyzeUnshare(const json& args) {
  const std::string name = reportFileArg(args);
  if (name.empty()) return false;
  json r = readReport(name);
  if (!r.is_object() || !r.contains("share")) return false;
  const json& share = r["share"];
  // id and token are copied out because share refers into r and is gone after the erase below.
  const std::string id = share.is_object() ? textOr(share, "id", "") : std::string();
  const std::string token = share.is_object() ? textOr(share, "token", "") : std::string();
  if (!id.empty() && !token.empty()) {
    // The id and token come from the service; they are encoded so that they stay query values.
    std::string url = reportServiceUrl();
    // A configured address may already carry a query, in which case the parameters are appended
    // with "&".
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "a=del&id=" + urlEncode(id) + "&token=" + urlEncode(token);
    httpGet(url, "", 15000);
  }
  r.erase("share");
  writeReport(name, r);
  return true;
}

// The number is the channel's place in the table shared by all subsystems and must be unique
// there. The argument rule runs before the handler, which is why handlers index args directly. The
// two channels that talk to the service run on a worker; analyze-list must stay on the UI thread
// because its cache has no lock.
const ChannelRecord kChannels[] = {
    {47, "an-bounds", obj0, plain<anBounds>},
    {48, "analyze-toggle", none, plain<analyzeToggle>},
    {49, "analyze-stop", none, plain<analyzeStop>},
    {50, "analyze-status", none, plain<analyzeStatus>},
    {51, "analyze-osd-preview", bool0, plain<analyzeOsdPreview>},
    {53, "analyze-list", none, plain<analyzeList>},
    {54, "analyze-get", none, plain<analyzeGet>},
    {55, "analyze-delete", none, plain<analyzeDelete>},
    {56, "analyze-werkbank", none, plain<analyzeWerkbank>},
    {57, "analyze-note", str1, plain<analyzeNote>},
    {58, "analyze-share", obj0, plain<analyzeShare>, ChannelRun::Worker},
    {59, "analyze-note-share", obj1, plain<analyzeNoteShare>},
    {60, "analyze-unshare", any0, plain<analyzeUnshare>, ChannelRun::Worker},
};

}  // namespace
}  // namespace channels

std::span<const ChannelRecord> analysisChannels() { return channels::kChannels; }

std::string reportFileArg(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) return std::string();
  const std::string& s = args[0].get_ref<const std::string&>();
  // The length is tested first, since size() - 5 would wrap around for a shorter text. Without
  // separators the name cannot point outside the report folder.
  if (s.size() < 12 || s.find_first_of("\\/") != std::string::npos || !channels::startsWith(s, "report-") ||
      s.compare(s.size() - 5, 5, ".json") != 0)
    return std::string();
  return s;
}

}  // namespace vxshell
