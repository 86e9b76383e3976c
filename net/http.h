// The HTTP/1.1 pieces that the programs' small servers share: reading and
// parsing a request within limits (through a receive function, or piece by
// piece as an event loop gets the bytes), and writing a response. Each server
// keeps its own policy (limits, fixed headers, reason texts, one request per
// connection); the bytes on the wire come from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxnet {

struct HttpRequest {
  std::string method;  // first word of the request line, case kept
  std::string path;    // target up to its first '?', not decoded
  std::string query;   // target after its first '?', not decoded
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps its last value
};

struct HttpLimits {
  std::size_t headBytes;    // given up once more arrived without the blank line
  std::size_t headerLines;  // lines after the request line
  uint64_t bodyBytes;       // announced content length
  std::size_t chunkBytes;   // one receive
};

enum class HttpRead {
  Ok,            // head parsed; the body holds what arrived, at most the announced length
  Closed,        // the input ended before the head was complete
  HeadTooLarge,  // no blank line within the head limit
  Malformed,     // see parseRequestHead
  BodyTooLarge,  // announced content length above the limit (a negative one too)
};

// Assembles one request from the bytes of a connection as they arrive (an
// event loop feeds it what each receive gave): the head up to its blank line
// (which may straddle two pieces), then the body up to the announced length
// or the end of the input, whichever comes first. Bytes past the announced
// length belong to no request and are dropped.
class HttpRequestReader {
 public:
  explicit HttpRequestReader(const HttpLimits& limits) : limits_(limits) {}

  // Takes the next bytes. nullopt while the head or the body is incomplete;
  // then the result, which stays (later bytes are ignored). Ok: request()
  // holds the whole request.
  std::optional<HttpRead> feed(const char* data, std::size_t n);
  // The input ended (peer closed, time up): a request within its body is Ok
  // with what arrived, one within its head Closed.
  HttpRead finish();
  std::optional<HttpRead> result() const { return result_; }
  bool headComplete() const { return headDone_; }
  // Bytes of the request held so far, head and body.
  std::size_t heldBytes() const { return headDone_ ? headBytes_ + req_.body.size() : head_.size(); }
  // The announced body length, once the head is complete.
  uint64_t contentLength() const { return length_; }
  HttpRequest& request() { return req_; }

 private:
  HttpLimits limits_;
  std::string head_;
  std::size_t headBytes_ = 0;
  bool headDone_ = false;
  uint64_t length_ = 0;
  HttpRequest req_;
  std::optional<HttpRead> result_;
};

// Fills up to n bytes and returns the count; 0 ends the input (peer closed,
// time-out, error).
using HttpReceive = std::function<std::size_t(char* buffer, std::size_t n)>;

// Reads one request through `receive`, in receives of limits.chunkBytes, as
// HttpRequestReader assembles it.
HttpRead readRequest(const HttpReceive& receive, const HttpLimits& limits, HttpRequest& out);

// Parses a head without its blank line: the request line and header lines,
// each ended by CR LF. The target lies between the request line's first two
// blanks (the version after them is not read). A header line is split at its
// first ':'; a line without one is skipped; the value loses the spaces in
// front of it and keeps those after it. False for a request line without two
// blanks, more than maxHeaderLines header lines, or a CR, LF or NUL that is
// not part of a line end (no line can be smuggled into a value).
bool parseRequestHead(std::string_view head, HttpRequest& out, std::size_t maxHeaderLines);

// The content-length header read like atoll (0 when absent or no number);
// negative and oversized values come out as UINT64_MAX or huge.
uint64_t contentLengthOf(const HttpRequest& req);

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// "HTTP/1.1 <status> <reason>", the header lines in the given order, the
// blank line and the body. nullopt when a name is not an HTTP token or a
// reason or value holds a CR, LF or NUL: nothing outside can split the
// response.
std::optional<std::string> writeResponse(int status, std::string_view reason, const std::vector<HttpHeader>& headers,
                                         std::string_view body);

}  // namespace vxnet
