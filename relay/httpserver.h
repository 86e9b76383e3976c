// The relay's minimal HTTP/1.1 server for its loopback endpoints: one request
// per connection, read whole, one handler call, one response with fixed CORS
// headers, then the connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/httpserver.h"

namespace vxrelay {

// method, path, query, body, headers (names lower-cased).
using HttpReq = vxnet::HttpRequest;

struct HttpResp {
  int32_t status = 200;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;  // sent in ascending name order
  std::string body;
};

using HttpHandler = std::function<void(const HttpReq&, HttpResp&)>;

// Limits of one request and of a server.
inline constexpr std::size_t kMaxHeadBytes = 1048576;   // head without its blank line found
inline constexpr uint64_t kMaxBodyBytes = 4194304;      // announced content length
inline constexpr int kHeadTimeMs = 2000;                // from the connection to the end of the head
inline constexpr int kRequestTimeMs = 10000;            // whole request, head and body
inline constexpr int kMaxConnections = 1024;            // open connections per server
inline constexpr int kHandlerThreads = 8;               // handlers running at once per server

// How a request is read: a head without its blank line within kMaxHeadBytes,
// a malformed head (a request line without two blanks, a CR, LF or NUL
// outside a line end) and a peer that stops before the head is complete get
// no response; a content length above kMaxBodyBytes gets 413. Header lines
// are bounded by the head's size only.
inline constexpr vxnet::HttpLimits kHttpLimits{kMaxHeadBytes, SIZE_MAX, kMaxBodyBytes, 4096};

// Requests from web pages carry an Origin header; the relay's own clients
// never send one, so such a request is refused before any handler runs.
bool refusedByOrigin(const HttpReq& req);

const char* reasonText(int32_t status);

// The whole response as sent: status line, CORS headers, Content-Type,
// Content-Length, Connection, the extra headers, the blank line, the body.
// A response that would not stay one (a CR, LF or NUL in the content type or
// a header value, a header name that is no token) is sent as 500 "{}".
std::string serializeResponse(const HttpResp& resp);

// Runs the handler on the request; a handler that throws yields 500 "{}".
HttpResp runHandler(const HttpHandler& handler, const HttpReq& req);

// The network library's event-loop server with the relay's policy: a
// request with an Origin header gets 403 before any handler runs. A
// connection that does not finish its head in time is closed; one beyond the
// cap, or a large request that no longer fits the memory for requests, gets
// 503.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool start(uint16_t port, HttpHandler handler, bool loopbackOnly);
  // Tightens the connection cap and the times for the head and the whole
  // request (before start).
  void setLimits(int maxConnections, int headTimeMs, int requestTimeMs);
  // Stops listening and waits for the handlers that are still running.
  void stop();

 private:
  vxnet::HttpServerLimits limits_{kHttpLimits, kMaxConnections, kHeadTimeMs, kRequestTimeMs, kHandlerThreads};
  vxnet::HttpServer server_;
};

}  // namespace vxrelay
