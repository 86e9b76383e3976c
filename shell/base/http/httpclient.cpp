// Portable parts of the HTTP client: URL splitting, percent-encoding and the
// checks that both backends apply before they touch the network.
#include "base/http/httpclient.h"

#include "base/clock.h"

#include <chrono>
#include <cstddef>
#include <utility>

namespace vxshell {

namespace {

constexpr std::size_t kMaxHostChars = 255;
constexpr std::size_t kMaxPathChars = 4095;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes from 0x80 up pass; callers that want plain ASCII test for them separately.
bool isControlOrBlank(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Length in UTF-16 code units, the unit in which the limits are counted: every
// byte that starts a UTF-8 sequence counts one, a four-byte sequence two.
std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Folds only ASCII letters, so the result does not depend on the locale and other bytes must match
// exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool parsePort(std::string_view text, int& port) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
  // check. port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (unsigned char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Letters, digits, "-", ".", "_" and the bytes of international names.
    if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c >= 0x80)) return false;
  }
  return true;
}

// Tests the characters, not the full address syntax. Dots are let through for an embedded IPv4
// part; a zone suffix with "%" is refused.
bool validIpv6Literal(std::string_view host) {
  if (host.size() < 2) return false;
  bool colon = false;
  for (unsigned char c : host) {
    if (c == ':') colon = true;
    else if (!(isHex(c) || c == '.')) return false;
  }
  return colon;
}

}  // namespace

std::string urlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Works byte by byte, high half first: a blank (0x20) becomes "%20", and a two-byte UTF-8
      // character becomes two escapes.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool splitHttpUrl(std::string_view url, UrlParts& out) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, schemeEnd);
  UrlParts parts;
  if (equalsNoCase(scheme, "https")) parts.https = true;
  else if (!equalsNoCase(scheme, "http")) return false;
  // Set before the port is parsed, so that a URL without digits after the host keeps the scheme's
  // default.
  parts.port = parts.https ? 443 : 80;

  std::string_view rest = url.substr(schemeEnd + 3);
  // A query or fragment may follow the host without a slash, so all three characters end the
  // authority.
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

  // The client has no use for credentials in a URL; such an address is refused
  // rather than guessed at.
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    // The brackets keep the address's own colons apart from the port's. They are dropped here, and
    // resolveLocation puts them back. Only ":port" may follow them.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (!validIpv6Literal(host)) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" has its first colon at 0, which leaves an
    // empty host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (!validHostName(host)) return false;
  }
  if (utf16Length(host) > kMaxHostChars) return false;
  // "host:" without digits means the default port.
  if (hasPort && !portText.empty() && !parsePort(portText, parts.port)) return false;

  // The fragment never goes to the server.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A CR or LF here could break up the request line. The fragment is already gone, so a blank in
  // it does no harm.
  for (unsigned char c : rest) {
    if (isControlOrBlank(c)) return false;
  }
  parts.host.assign(host);
  // The slash is added before the length check and so counts towards the limit.
  if (rest.empty() || rest.front() != '/') parts.pathAndQuery = "/";
  parts.pathAndQuery.append(rest);
  if (utf16Length(parts.pathAndQuery) > kMaxPathChars) return false;
  out = std::move(parts);
  return true;
}

bool isLoopbackHost(std::string_view host) {
  // Expects the host without brackets, as UrlParts stores it. Other 127.x.x.x addresses do not
  // count.
  return equalsNoCase(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

bool redirectAllowed(const UrlParts& from, const UrlParts& to) { return !from.https || to.https; }

// Empty lines are skipped, and the last line may lack its "\r\n". lines is replaced only when
// every line passes.
bool splitHeaderLines(std::string_view extraHeaders, std::vector<std::string>& lines) {
  std::vector<std::string> result;
  std::string_view rest = extraHeaders;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '\r' || c == '\n' || c == '\0') return false;
      // Blanks are refused in the name only: "A B: 1" fails, "A: b c" passes.
      if (i < colon && isControlOrBlank(c)) return false;
    }
    result.emplace_back(line);
  }
  lines = std::move(result);
  return true;
}

bool localRequestAcceptable(int port, std::string_view method, std::string_view path,
                            std::string_view contentType, std::string_view userAgent) {
  if (port < 1 || port > 65535) return false;
  if (method.empty() || method.size() > 32) return false;
  for (unsigned char c : method) {
    if (!isAlpha(c)) return false;
  }
  // Counts bytes, which equals characters here because the loop below refuses everything outside
  // ASCII.
  if (path.empty() || path.front() != '/' || path.size() > kMaxPathChars) return false;
  for (unsigned char c : path) {
    if (isControlOrBlank(c) || c >= 0x80) return false;
  }
  for (std::string_view value : {contentType, userAgent}) {
    for (unsigned char c : value) {
      // A tab is legal inside a header value; CR and LF fall under the refused control characters.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
  }
  return true;
}

namespace {

constexpr int kMaxRedirects = 10;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  // splitHttpUrl fills in default ports, so an https URL with ":443" and one without a port count
  // as the same origin.
  return a.https == b.https && a.port == b.port && equalsNoCase(a.host, b.host);
}

// Credentials given for one server are not handed to another one.
void dropCredentials(std::vector<std::string>& lines) {
  std::erase_if(lines, [](const std::string& line) {
    const std::string_view name = std::string_view(line).substr(0, line.find(':'));
    return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Proxy-Authorization") ||
           equalsNoCase(name, "Cookie");
  });
}


// The folder part of a path with query: "/a/b?x" -> "/a/".
std::string_view directoryOf(std::string_view pathAndQuery) {
  // The query is cut first, since it may hold slashes itself: "/a/b?x=/y" gives "/a/", not
  // "/a/b?x=/".
  const std::string_view path = pathAndQuery.substr(0, pathAndQuery.find('?'));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

// Builds text that splitHttpUrl then parses and checks. Against "/a/b?x", the value "c" gives
// "/a/c", "?y" gives "/a/b?y" and "/c" replaces the whole path.
std::string resolveLocation(const UrlParts& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return {};
  const std::size_t colon = location.find(':');
  // A colon marks a scheme only before the first "/", "?" or "#"; in "a?t=1:2" it belongs to the
  // query, so the value is relative.
  const std::size_t delimiter = location.find_first_of("/?#");
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    return std::string(location);  // has a scheme of its own
  }
  const std::string scheme = base.https ? "https:" : "http:";
  // Must come before the test for a single slash, which would take the host in "//host/x" for a
  // path.
  if (location.starts_with("//")) return scheme + std::string(location);
  std::string origin = scheme + "//";
  origin += base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  origin += ":" + std::to_string(base.port);
  if (location.front() == '/') return origin + std::string(location);
  if (location.front() == '?') {
    return origin + std::string(base.pathAndQuery.substr(0, base.pathAndQuery.find('?'))) + std::string(location);
  }
  // Names the same resource; splitHttpUrl drops the fragment again, so the same path and query are
  // requested.
  if (location.front() == '#') return origin + base.pathAndQuery;
  return origin + std::string(directoryOf(base.pathAndQuery)) + std::string(location);
}

// Each round sends one exchange through hop and either returns its answer or moves parts on to the
// next URL. headerLines is taken by value because credentials may be removed from it on the way.
HttpResult followRedirects(std::string_view url, bool post, const std::string& body,
                           std::vector<std::string> headerLines, int timeoutMs, const HttpHopFn& hop,
                           std::size_t maxBody) {
  UrlParts parts;
  if (!splitHttpUrl(url, parts)) return {};
  const std::string noBody;
  // One deadline covers the whole chain, so slow redirects cannot add up to more than timeoutMs.
  // Zero or less means no limit.
  const long long deadline = static_cast<long long>(tickMs()) + (timeoutMs > 0 ? timeoutMs : 0);
  for (int redirects = 0;; ++redirects) {
    HttpHopRequest request;
    // The request only points at local variables that change between rounds, so hop must not keep
    // these pointers after it returns.
    request.url = &parts;
    request.post = post;
    request.body = post ? &body : &noBody;
    request.headerLines = &headerLines;
    request.maxBody = maxBody;
    if (timeoutMs > 0) {
      const long long left = deadline - static_cast<long long>(tickMs());
      if (left <= 0) return {};
      request.timeoutMs = static_cast<int>(left);
    }
    HttpHop answer;
    hop(request, answer);
    if (answer.status == 0) return {};
    HttpResult result{answer.status, std::move(answer.body)};
    if (!isRedirectStatus(answer.status) || answer.location.empty()) return result;
    UrlParts next;
    // A redirect that cannot be followed is the answer itself.
    if (!splitHttpUrl(resolveLocation(parts, answer.location), next) || !redirectAllowed(parts, next))
      return result;
    // Redirects 0 to 9 are followed, which makes at most 11 exchanges; one more that could be
    // followed gives status 0.
    if (redirects >= kMaxRedirects) return {};
    // 307 and 308 keep the POST and send the body again. Once switched to GET, the chain stays
    // GET.
    if (post && answer.status >= 301 && answer.status <= 303) post = false;
    // Compares the old origin with the new one, so it must run before parts is replaced. Dropped
    // lines do not return, even if a later redirect leads back to the first server.
    if (!sameOrigin(parts, next)) dropCredentials(headerLines);
    parts = std::move(next);
  }
}

}  // namespace vxshell
