// Outgoing HTTP of the shell. Blocking, stateless, never throws, never logs:
// a status of 0 means that no response arrived.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vxshell {

struct HttpResult {
  int status = 0;
  std::string body;
};

struct LocalHttpResponse {
  int status = 0;
  std::string body;
  // Only "Location", "Content-Type", "ETag" and "Link", under these spellings,
  // each with the value of its first occurrence.
  std::map<std::string, std::string> headers;
};

constexpr const char* kHttpUserAgent = "Varnix/1.0";

// GET of an absolute http:// or https:// URL. extraHeaders holds zero or more
// complete header lines, each ending "\r\n". All time-outs use timeoutMs.
// maxBody, when not 0, is the largest body that any answer may have: a larger
// one, whether its Content-Length announces it or it grows past the limit while
// it arrives, ends the transfer at once and the result is status 0 with an
// empty body.
HttpResult httpGet(const std::string& url, const std::string& extraHeaders, int timeoutMs,
                   std::size_t maxBody = 0);

// POST with "Content-Type: application/json" and the body as its data.
HttpResult httpPostJson(const std::string& url, const std::string& body, int timeoutMs);

// A request to a port of 127.0.0.1 (plain HTTP, never a proxy). contentType and
// userAgent are sent when not empty; the user agent then replaces "Varnix/1.0".
// Time-outs: resolve and connect 3 s, send and receive 10 s.
LocalHttpResponse localHttpRequest(int port, const std::string& method, const std::string& path,
                                   const std::string& contentType, const std::string& userAgent,
                                   const std::string& body);

// Percent-encoding of one query value: letters, digits and "-._~" stay, every
// other byte becomes %XX (upper-case hex); a blank is never "+".
std::string urlEncode(std::string_view text);

// The parts of an absolute URL as the client uses them. False when the URL
// cannot be split, its scheme is not http or https, the host has more than 255
// characters or the path with its query more than 4095.
struct UrlParts {
  bool https = false;
  std::string host;  // without brackets for IPv6 literals
  int port = 0;
  std::string pathAndQuery;  // begins with "/"
};
bool splitHttpUrl(std::string_view url, UrlParts& out);

// Shared pieces of both backends.

// True for "localhost", "127.0.0.1" and "::1" (never sent through a proxy).
bool isLoopbackHost(std::string_view host);

// A redirect is followed only when it does not leave TLS for plain HTTP.
bool redirectAllowed(const UrlParts& from, const UrlParts& to);

// The absolute URL that a Location value names, read against the URL of the
// request that received it ("" when it cannot be resolved).
std::string resolveLocation(const UrlParts& base, std::string_view location);

// One exchange without following redirects, as a backend performs it.
struct HttpHop {
  int status = 0;        // 0: no response
  std::string body;      // the bytes that arrived
  std::string location;  // the Location header of the response, as sent
};
struct HttpHopRequest {
  const UrlParts* url = nullptr;
  bool post = false;  // POST of body with "Content-Type: application/json", else GET
  const std::string* body = nullptr;
  const std::vector<std::string>* headerLines = nullptr;
  int timeoutMs = 0;  // what is left of the call's time-out (0: none)
  // The largest body accepted (0: any). A backend that sees a larger one, be
  // it announced or arriving, stops reading and answers status 0, no body.
  std::size_t maxBody = 0;
};

// httpGet and httpPostJson on top of a backend's single exchange: follows up
// to 10 redirects (301, 302, 303, 307, 308), never from https to http (the
// redirect response is then the result); 301 to 303 turn a POST into a GET;
// Authorization and Cookie lines are not sent to another origin. More
// redirects, or the time-out spent, give status 0. Each exchange gets what is
// left of the time-out; each is bounded by maxBody.
using HttpHopFn = std::function<void(const HttpHopRequest&, HttpHop&)>;
HttpResult followRedirects(std::string_view url, bool post, const std::string& body,
                           std::vector<std::string> headerLines, int timeoutMs, const HttpHopFn& hop,
                           std::size_t maxBody = 0);

// Splits extraHeaders into lines without their "\r\n". False when a line holds
// a stray CR, LF or NUL or lacks a name, so that no header can smuggle another.
bool splitHeaderLines(std::string_view extraHeaders, std::vector<std::string>& lines);

// The checks of localHttpRequest before any connection: a port of 1 to 65535,
// a method of letters, a path that begins with "/" and holds no blank or control
// character (at most 4095 characters), and content type and user agent free of
// control characters.
bool localRequestAcceptable(int port, std::string_view method, std::string_view path,
                            std::string_view contentType, std::string_view userAgent);

}  // namespace vxshell
