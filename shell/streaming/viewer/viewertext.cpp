/*
 * Turns text from browsers and the relay into values the viewer routes can use. relayWhepPath
 * rewrites a request's path towards the relay and viewerLocation maps the relay's Location back,
 * while freezeLogLine builds a log line from a JSON report. The functions share no state, and
 * input that does not fit is answered with a fallback such as an empty string, 0 or nullopt.
 */
#include "streaming/viewer/viewertext.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <cstdint>
#include <vector>
#include <nlohmann/json.hpp>

namespace vxshell {

namespace {

using json = nlohmann::json;

constexpr std::size_t kViewerNameBytes = 72;
constexpr std::size_t kReportTextBytes = 64;

// A missing key and a value of another type both give an empty string, because get would throw on
// a non-string.
std::string stringField(const json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int64_t integerField(const json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Written so that NaN fails too, as its comparisons are false. Converting a double outside the
    // int64_t range is undefined, so 1e19 gives 0, while 12.9 goes on and becomes 12.
    if (!(d > -9.0e18 && d < 9.0e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                  : it->get<int64_t>();
}

std::string logSafeText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  // The unsigned type matters: as negative signed chars, the bytes of a UTF-8 sequence would fail
  // the test against 0x20.
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  if (out.size() > maxBytes) {
    // With maxBytes 3, "ab" and a two-byte letter make 4 bytes: the byte at 3 continues the
    // letter, so cut steps back to 2 and "ab" is left.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string queryParam(const vxsrv::Request& req, std::string_view key) {
  std::string needle = std::string(key) + "=";
  std::size_t at = req.query.find(needle);
  if (at == std::string::npos) return {};
  if (at != 0 && req.query[at - 1] != '&') return {};
  // For key "name" in "vid=1&name=x", at is 6, the byte before it is "&", and the value starts at
  // 6 + 5 = 11.
  std::size_t from = at + needle.size();
  std::size_t to = req.query.find('&', from);
  return req.query.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string describeUserAgent(std::string_view ua) {
  if (ua.empty()) return {};
  auto has = [ua](std::string_view f) { return ua.find(f) != std::string_view::npos; };
  // The order decides: Edge and Opera also name Chrome and Safari, and Chrome also names Safari,
  // so the narrower marks are tried first.
  std::string browser = has("Edg/")       ? "Edge"
                        : has("OPR/")     ? "Opera"
                        : has("Opera")    ? "Opera"
                        : has("Firefox/") ? "Firefox"
                        : has("Chrome/")  ? "Chrome"
                        : has("Safari/")  ? "Safari"
                                          : "Browser";
  // Android agents also say Linux, and iPhone ones "like Mac OS X", so the mobile systems come
  // before both.
  std::string os = has("Android")                                 ? "Android"
                   : has("iPhone") || has("iPad") || has("iPod")  ? "iOS"
                   : has("Windows")                               ? "Windows"
                   : has("Mac OS X")                              ? "macOS"
                   : has("Linux")                                 ? "Linux"
                                                                  : "";
  return os.empty() ? browser : browser + " \xC2\xB7 " + os;
}

std::string candidateAddress(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = text.find('/', from);
    parts.push_back(text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // The address is counted from the end, as the part before the port; an empty one falls through
  // to the digit scan.
  if (parts.size() >= 4 && !parts[parts.size() - 2].empty()) return std::string(parts[parts.size() - 2]);
  // Takes up to three digits and moves i past them; 0 means that the group is missing, and the
  // scan tries again from the next character.
  auto digits = [&](std::size_t& i) {
    std::size_t n = 0;
    while (i < text.size() && n < 3 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++n;
    return n;
  };
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
    std::size_t i = start;
    bool ok = true;
    for (int group = 0; group < 4 && ok; ++group) {
      if (group > 0) {
        if (i >= text.size() || text[i] != '.') ok = false;
        else ++i;
      }
      if (ok && digits(i) == 0) ok = false;
    }
    if (ok) return std::string(text.substr(start, i - start));
  }
  return {};
}

bool whepSessionRestValid(std::string_view rest) {
  if (!rest.empty() && rest[0] != '/') return false;
  // Starts behind the slash, so a second one is refused: "/a1-b" and "/" pass, "/a/b" does not.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> relayWhepPath(const vxsrv::Request& req) {
  std::string name;
  std::size_t at = req.query.find("name=");
  if (at != std::string::npos) {
    std::size_t from = at + 5;
    std::size_t to = req.query.find('&', from);
    name = req.query.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (name.size() > kViewerNameBytes) name.resize(kViewerNameBytes);
  }
  const bool post = req.method == "POST";
  // "/whep" is 5 bytes long: "/whep/ab1" leaves "/ab1" and becomes "/live/whep/ab1".
  std::string rest = req.path.size() > 5 ? req.path.substr(5) : std::string();
  // Below "/whep/" only a session id: no dot segment or other path text
  // reaches the relay.
  if (!whepSessionRestValid(rest)) return std::nullopt;
  std::string relayPath = "/live/whep" + rest;
  // The name goes on as it came, percent-encoded; only characters of a
  // query pass, so it cannot change the relay's request.
  if (post && rest.empty() && !name.empty()) {
    bool clean = true;
    for (unsigned char c : name)
      if (!(std::isalnum(c) || c == '%' || c == '-' || c == '.' || c == '_' || c == '~' || c == '+')) clean = false;
    if (clean) relayPath += "?name=" + name;
  }
  return relayPath;
}

std::string viewerLocation(std::string value) {
  // An absolute URL with the path "/live/whep/ab1" is first cut to that path and then becomes
  // "/whep/ab1"; one without a path becomes "/".
  std::size_t scheme = value.find("//");
  if (scheme != std::string::npos) {
    std::size_t slash = value.find('/', scheme + 2);
    value = slash == std::string::npos ? "/" : value.substr(slash);
  }
  std::size_t live = value.find("/live/whep");
  if (live != std::string::npos) value.replace(live, 10, "/whep");
  return value;
}

std::optional<std::string> freezeLogLine(std::string_view body, const std::string& peer) {
  // With exceptions off, broken text parses to a discarded value, which is no object and so ends
  // in nullopt.
  json report = json::parse(body, nullptr, false);
  if (!report.is_object()) return std::nullopt;
  return "freeze-client: kind=" + logSafeText(stringField(report, "kind"), kReportTextBytes) +
         " reason=" + logSafeText(stringField(report, "reason"), kReportTextBytes) +
         " ms=" + std::to_string(integerField(report, "ms")) + " von=" + logSafeText(peer, 64);
}

}  // namespace vxshell
