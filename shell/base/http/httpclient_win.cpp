// HTTP client over synchronous WinHTTP: every call opens and closes its own
// session, connection and request handles.
#include "base/http/httpclient.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace vxshell {

namespace {

// localHttpRequest: name resolution and connect 3 s, send and receive 10 s.
constexpr int kLocalResolveMs = 3000;
constexpr int kLocalConnectMs = 3000;
constexpr int kLocalSendMs = 10000;
constexpr int kLocalReceiveMs = 10000;

class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

std::wstring widenUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// ASCII text, one byte to one UTF-16 unit.
std::wstring widenBytes(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) out += static_cast<wchar_t>(c);
  return out;
}

int readStatus(HINTERNET request) {
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<int>(code);
}

// Reads the body in the pieces that WinHTTP reports as available; what was
// read before a failure stays. False, with nothing read, once the body would
// pass maxBody (0: no limit).
bool readBody(HINTERNET request, std::string& body, std::size_t maxBody) {
  try {
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available) || available == 0) return true;
      const std::size_t old = body.size();
      if (maxBody > 0 && old + available > maxBody) {
        body.clear();
        return false;
      }
      body.resize(old + available);
      DWORD got = 0;
      const BOOL ok = WinHttpReadData(request, body.data() + old, available, &got);
      body.resize(old + got);
      if (!ok || got == 0) return true;
    }
  } catch (...) {
    // Out of memory: the bytes read so far are the body.
  }
  return true;
}

void setRedirectPolicy(HINTERNET request, DWORD policy) {
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
}

HINTERNET openSession(const wchar_t* agent, bool loopback) {
  if (loopback)
    return WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET session =
      WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Systems before Windows 8.1 know no automatic proxy type; they get the
  // configured default proxy.
  if (!session && GetLastError() == ERROR_INVALID_PARAMETER)
    session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

std::string narrowUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// A response header in full; empty when absent.
std::string queryHeader(HINTERNET request, DWORD level, const wchar_t* name) {
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, level, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, level, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  return narrowUtf8(value.data(), static_cast<int>(size / sizeof(wchar_t)));
}

// True when the response announces a body longer than maxBody (a value that
// is no plain number is left to the read loop).
bool announcesMoreThan(HINTERNET request, std::size_t maxBody) {
  if (maxBody == 0) return false;
  const std::string value = queryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX);
  std::size_t first = value.find_first_not_of(" \t");
  std::size_t last = value.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || last == std::string::npos || last < first) return false;
  unsigned long long n = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return false;
    if (n > maxBody) return true;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > maxBody;
}

// One exchange of httpGet or httpPostJson. WinHTTP follows no redirect itself:
// followRedirects judges every hop, the same on every platform.
void performHop(const HttpHopRequest& hop, HttpHop& answer) {
  const UrlParts& parts = *hop.url;
  const std::wstring agent = widenBytes(kHttpUserAgent);
  Handle session(openSession(agent.c_str(), isLoopbackHost(parts.host)));
  if (!session) return;
  Handle connection(WinHttpConnect(session.get(), widenUtf8(parts.host).c_str(),
                                   static_cast<INTERNET_PORT>(parts.port), 0));
  if (!connection) return;
  Handle request(WinHttpOpenRequest(connection.get(), hop.post ? L"POST" : L"GET",
                                    widenUtf8(parts.pathAndQuery).c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, parts.https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return;
  const int t = hop.timeoutMs;
  if (!WinHttpSetTimeouts(request.get(), t, t, t, t)) return;
  // The wait for the response headers has a limit of its own.
  DWORD responseTimeout = static_cast<DWORD>(t);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof(responseTimeout));
  setRedirectPolicy(request.get(), WINHTTP_OPTION_REDIRECT_POLICY_NEVER);

  std::string lines;
  for (const std::string& line : *hop.headerLines) lines += line + "\r\n";
  if (hop.post) lines += "Content-Type: application/json\r\n";
  const std::wstring headers = widenUtf8(lines);
  const std::string& body = *hop.body;
  const DWORD length = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(headers.size()),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), length, length,
                          0))
    return;
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return;
  answer.status = readStatus(request.get());
  answer.location = queryHeader(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX);
  // A body beyond the limit is not read further; closing the request ends the
  // transfer.
  if (announcesMoreThan(request.get(), hop.maxBody) || !readBody(request.get(), answer.body, hop.maxBody))
    answer = HttpHop{};
}

// Copies one named response header (its first occurrence) into the map. An
// absent header, or one longer than 2047 characters, changes nothing.
void readResponseHeader(HINTERNET request, const char* name, LocalHttpResponse& response) {
  constexpr DWORD kBufferBytes = 4096;
  const std::wstring wideName = widenBytes(name);
  // The size is asked first: a value that does not fit is left out rather than
  // trusted to the query's own bounds.
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, wideName.c_str(), WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > kBufferBytes)
    return;
  wchar_t buffer[kBufferBytes / sizeof(wchar_t)];
  size = sizeof(buffer);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, wideName.c_str(), buffer, &size, WINHTTP_NO_HEADER_INDEX))
    return;
  std::string value;
  const DWORD units = size / sizeof(wchar_t);
  value.reserve(units);
  for (DWORD i = 0; i < units; ++i) value += static_cast<char>(buffer[i] & 0xFF);
  response.headers[name] = std::move(value);
}

}  // namespace

HttpResult httpGet(const std::string& url, const std::string& extraHeaders, int timeoutMs, std::size_t maxBody) {
  std::vector<std::string> lines;
  if (!splitHeaderLines(extraHeaders, lines)) return {};
  return followRedirects(url, false, std::string(), std::move(lines), timeoutMs, performHop, maxBody);
}

HttpResult httpPostJson(const std::string& url, const std::string& body, int timeoutMs) {
  return followRedirects(url, true, body, {}, timeoutMs, performHop);
}

LocalHttpResponse localHttpRequest(int port, const std::string& method, const std::string& path,
                                   const std::string& contentType, const std::string& userAgent,
                                   const std::string& body) {
  LocalHttpResponse response;
  if (!localRequestAcceptable(port, method, path, contentType, userAgent)) return response;
  // A given user agent replaces "Varnix/1.0" as the session's agent.
  const std::wstring agent = widenBytes(userAgent.empty() ? std::string(kHttpUserAgent) : userAgent);
  Handle session(openSession(agent.c_str(), true));
  if (!session) return response;
  if (!WinHttpSetTimeouts(session.get(), kLocalResolveMs, kLocalConnectMs, kLocalSendMs, kLocalReceiveMs))
    return response;
  DWORD responseTimeout = kLocalReceiveMs;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof(responseTimeout));
  Handle connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0));
  if (!connection) return response;
  Handle request(WinHttpOpenRequest(connection.get(), widenBytes(method).c_str(), widenBytes(path).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request) return response;
  // The caller sees every answer as it is, redirects included.
  setRedirectPolicy(request.get(), WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  std::wstring headers;
  if (!contentType.empty()) headers += L"Content-Type: " + widenBytes(contentType) + L"\r\n";
  const DWORD length = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(headers.size()),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), length, length,
                          0))
    return response;
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return response;
  response.status = readStatus(request.get());
  for (const char* name : {"Location", "Content-Type", "ETag", "Link"}) readResponseHeader(request.get(), name, response);
  readBody(request.get(), response.body, 0);
  return response;
}

}  // namespace vxshell
