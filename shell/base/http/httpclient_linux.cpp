// HTTP client over libcurl: one easy handle per call, nothing shared between
// calls except libcurl's one-time global initialisation.
#include "base/http/httpclient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vxshell {

namespace {

// localHttpRequest: connect time-out, and the longest time without progress
// while sending or receiving.
constexpr long kLocalConnectMs = 3000;
constexpr long kLocalIdleSeconds = 10;
// Longest header value that localHttpRequest keeps (longer ones are left out).
constexpr std::size_t kMaxHeaderValue = 2047;

bool ensureGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Where the body goes, and the most it may hold (0: no limit).
struct BodySink {
  std::string* body = nullptr;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // A body without announced length is cut off once it passes the limit.
  if (sink->maxBody > 0 && sink->body->size() + n > sink->maxBody) {
    sink->tooLarge = true;
    return 0;
  }
  try {
    sink->body->append(data, n);
    return n;
  } catch (...) {
    return 0;  // ends the transfer; what arrived so far stays
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL handed to libcurl, rebuilt from the parts that were checked. Bytes
// outside ASCII in the path are percent-encoded; everything else goes as given.
std::string curlUrl(const UrlParts& parts) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = parts.https ? "https://" : "http://";
  if (parts.host.find(':') != std::string::npos) url += "[" + parts.host + "]";
  else url += parts.host;
  url += ":" + std::to_string(parts.port);
  for (unsigned char c : parts.pathAndQuery) {
    if (c >= 0x80) {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    } else {
      url += static_cast<char>(c);
    }
  }
  return url;
}

// Loopback never goes through a proxy; the user's own exceptions stay in force.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      list = value;
      break;
    }
  }
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

void setCommonOptions(CURL* c) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop (followRedirects), so that each hop can
  // be judged; libcurl itself follows none.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
}

// One exchange of httpGet or httpPostJson on the call's handle. libcurl never
// follows a redirect itself: followRedirects judges every hop.
void performHop(CURL* c, const HttpHopRequest& request, HttpHop& answer) {
  if (request.timeoutMs > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutMs));
  }
  const std::string target = curlUrl(*request.url);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());

  Slist headers;
  bool ok = true;
  for (const std::string& line : *request.headerLines) ok = ok && append(headers, line);
  // No "Accept: */*" of libcurl's own, and never a wait for "100 Continue".
  ok = ok && append(headers, "Accept:") && append(headers, "Expect:");
  if (request.post) ok = ok && append(headers, "Content-Type: application/json");
  if (!ok) return;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  BodySink sink{&answer.body, request.maxBody};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An announced Content-Length above the limit ends the transfer before the
  // body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBody));

  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    answer.status = 0;
    answer.body.clear();
    return;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  // A body that broke off keeps the bytes that arrived, with its status.
  if (rc != CURLE_OK) return;
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
}

HttpResult exchange(std::string_view url, bool post, const std::string& body,
                    std::vector<std::string> headerLines, int timeoutMs, std::size_t maxBody) {
  UrlParts parts;
  if (!splitHttpUrl(url, parts) || !ensureGlobalInit()) return {};
  Easy easy(curl_easy_init());
  if (!easy) return {};
  CURL* c = easy.get();
  setCommonOptions(c);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent);
  const std::string noProxy = noProxyList();
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  return followRedirects(url, post, body, std::move(headerLines), timeoutMs,
                         [c](const HttpHopRequest& request, HttpHop& answer) { performHop(c, request, answer); },
                         maxBody);
}

struct HeaderCapture {
  LocalHttpResponse* response;
  bool seen[4] = {false, false, false, false};
};

constexpr const char* kKeptHeaders[4] = {"Location", "Content-Type", "ETag", "Link"};

// Copies the first occurrence of each kept header of the final response.
size_t captureHeader(char* data, size_t size, size_t count, void* user) {
  const size_t total = size * count;
  try {
    auto* capture = static_cast<HeaderCapture*>(user);
    const std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
      // A new status line: interim (1xx) headers do not count.
      capture->response->headers.clear();
      for (bool& s : capture->seen) s = false;
      return total;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    const std::string_view name = line.substr(0, colon);
    for (int i = 0; i < 4; ++i) {
      if (capture->seen[i] || !equalsNoCase(name, kKeptHeaders[i])) continue;
      capture->seen[i] = true;
      const std::string_view value = trim(line.substr(colon + 1));
      if (value.size() <= kMaxHeaderValue) capture->response->headers[kKeptHeaders[i]] = std::string(value);
      break;
    }
  } catch (...) {
    // A header that cannot be stored is left out.
  }
  return total;
}

}  // namespace

HttpResult httpGet(const std::string& url, const std::string& extraHeaders, int timeoutMs, std::size_t maxBody) {
  std::vector<std::string> lines;
  if (!splitHeaderLines(extraHeaders, lines)) return {};
  return exchange(url, false, std::string(), std::move(lines), timeoutMs, maxBody);
}

HttpResult httpPostJson(const std::string& url, const std::string& body, int timeoutMs) {
  return exchange(url, true, body, {}, timeoutMs, 0);
}

LocalHttpResponse localHttpRequest(int port, const std::string& method, const std::string& path,
                                   const std::string& contentType, const std::string& userAgent,
                                   const std::string& body) {
  LocalHttpResponse response;
  if (!localRequestAcceptable(port, method, path, contentType, userAgent) || !ensureGlobalInit())
    return response;
  Easy easy(curl_easy_init());
  if (!easy) return response;
  CURL* c = easy.get();
  setCommonOptions(c);
  // An empty proxy name switches proxies off, environment variables included.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.empty() ? kHttpUserAgent : userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kLocalConnectMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLocalIdleSeconds);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());

  Slist headers;
  // "Content-Type:" without a value keeps libcurl from adding a form type.
  const std::string typeLine = "Content-Type:" + (contentType.empty() ? std::string() : " " + contentType);
  if (!append(headers, "Accept:") || !append(headers, "Expect:") || !append(headers, typeLine))
    return response;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  HeaderCapture capture{&response};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, captureHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &capture);
  BodySink sink{&response.body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (rc != CURLE_OK && status == 0) return LocalHttpResponse{};
  return response;
}

}  // namespace vxshell
