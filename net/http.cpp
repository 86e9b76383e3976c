/*
 * Reads one HTTP request from pieces of any size and builds response text. readRequest pulls bytes
 * from a callback and feeds them to HttpRequestReader, which collects the head up to the blank
 * line, has it parsed, and then fills the body up to the announced length. The first verdict ends
 * the reading, and the limits are applied along the way. writeResponse works on its own and
 * refuses header names, values or a reason that would break the message framing.
 */
#include "net/http.h"

#include <algorithm>
#include <climits>

namespace vxnet {

namespace {

// atoll with saturation instead of undefined overflow.
long long parseLongLong(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, so v never overflows. With v = 922337203685477580 the digit 7
    // still fits and gives LLONG_MAX, while 8 saturates.
    if (v > (LLONG_MAX - d) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// A CR or LF outside a CR LF pair, or a NUL.
bool hasStrayLineBreak(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0') return true;
    if (c == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return true;
    if (c == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// The explicit length of 3 is needed: without it the view would end at the NUL and not search for
// it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

bool parseRequestHead(std::string_view head, HttpRequest& out, std::size_t maxHeaderLines) {
  // Must come before the splitting below: from here on each CR or LF belongs to a CR LF pair, so
  // no line can hide a lone one in its target or value.
  if (hasStrayLineBreak(head)) return false;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t b1 = requestLine.find(' ');
  if (b1 == std::string_view::npos) return false;
  std::size_t b2 = requestLine.find(' ', b1 + 1);
  if (b2 == std::string_view::npos) return false;
  // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1", which splits into path "/a" and query "b=1".
  // Without a question mark the whole target is the path.
  std::string_view target = requestLine.substr(b1 + 1, b2 - b1 - 1);
  std::size_t q = target.find('?');
  out.method = std::string(requestLine.substr(0, b1));
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  out.headers.clear();
  std::size_t lines = 0;
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    // Lines without a colon count towards the limit too, although they are skipped below.
    if (++lines > maxHeaderLines) return false;
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // The name is in lower case by now, so lookups need one spelling only, and a repeated name
    // keeps its last value.
    out.headers[name] = std::string(line.substr(v));
  }
  return true;
}

uint64_t contentLengthOf(const HttpRequest& req) {
  auto it = req.headers.find("content-length");
  if (it == req.headers.end()) return 0;
  long long v = parseLongLong(it->second);
  // A negative length becomes the largest value, so feed reports it as BodyTooLarge under any
  // smaller body limit.
  if (v < 0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Returns nullopt while more input is needed. Once there is a verdict it is kept, and later pieces
// change nothing.
std::optional<HttpRead> HttpRequestReader::feed(const char* data, std::size_t n) {
  if (result_) return result_;
  if (!headDone_) {
    // The blank line may straddle two pieces: search from 3 bytes back.
    std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(data, n);
    std::size_t end = head_.size() > 3 ? head_.find("\r\n\r\n", from) : std::string::npos;
    if (end == std::string::npos) {
      if (head_.size() > limits_.headBytes) result_ = HttpRead::HeadTooLarge;
      return result_;
    }
    if (!parseRequestHead(std::string_view(head_).substr(0, end), req_, limits_.headerLines))
      return result_ = HttpRead::Malformed;
    length_ = contentLengthOf(req_);
    // Decided on the announced length, before any of the body is stored.
    if (length_ > limits_.bodyBytes) return result_ = HttpRead::BodyTooLarge;
    headDone_ = true;
    headBytes_ = end + 4;
    std::size_t rest = head_.size() - headBytes_;
    // The piece that ended the head may already carry body bytes. With a length of 5 and 8 bytes
    // after the blank line, 5 are kept and 3 dropped. This must precede the clearing of head_,
    // which still holds them.
    req_.body.assign(head_, headBytes_, static_cast<std::size_t>(std::min<uint64_t>(rest, length_)));
    head_ = std::string();
  } else {
    uint64_t missing = length_ - req_.body.size();
    req_.body.append(data, static_cast<std::size_t>(std::min<uint64_t>(n, missing)));
  }
  // With a length of 0 this already holds in the call that completes the head, so such a request
  // never waits for more input.
  if (req_.body.size() >= length_) result_ = HttpRead::Ok;
  return result_;
}

// For the end of input: before the head is complete the result is Closed, after it Ok, even when
// the body is shorter than announced.
HttpRead HttpRequestReader::finish() {
  if (!result_) result_ = headDone_ ? HttpRead::Ok : HttpRead::Closed;
  return *result_;
}

HttpRead readRequest(const HttpReceive& receive, const HttpLimits& limits, HttpRequest& out) {
  HttpRequestReader reader(limits);
  // A chunk size of 0 falls back to 4096, since receiving into an empty buffer would give 0 bytes
  // and be taken for the end of input.
  std::string chunk(limits.chunkBytes > 0 ? limits.chunkBytes : 4096, '\0');
  std::optional<HttpRead> result;
  while (!result) {
    std::size_t n = receive(chunk.data(), chunk.size());
    result = n == 0 ? reader.finish() : reader.feed(chunk.data(), n);
  }
  // The caller's request is written only on Ok and stays untouched on every other result.
  if (*result == HttpRead::Ok) out = std::move(reader.request());
  return *result;
}

std::optional<std::string> writeResponse(int status, std::string_view reason, const std::vector<HttpHeader>& headers,
                                         std::string_view body) {
  if (hasLineBreakOrNul(reason)) return std::nullopt;
  std::size_t size = 16 + reason.size() + body.size();
  for (const HttpHeader& h : headers) {
    if (!isToken(h.name) || hasLineBreakOrNul(h.value)) return std::nullopt;
    size += h.name.size() + h.value.size() + 4;
  }
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const HttpHeader& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vxnet
