// The HTTP/1.1 pieces that the programs' small servers share: reading and
// parsing a request head within limits, and writing a response. Each server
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

// Fills up to n bytes and returns the count; 0 ends the input (peer closed,
// time-out, error).
using HttpReceive = std::function<std::size_t(char* buffer, std::size_t n)>;

// Reads one request: the head up to its blank line (which may straddle two
// receives), then the body up to the announced length or the end of the
// input, whichever comes first. Bytes past the announced length are not
// part of the body.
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
