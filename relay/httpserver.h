// The relay's minimal HTTP/1.1 server for its loopback endpoints: one request
// per connection, read whole, one handler call, one response with fixed CORS
// headers, then the connection is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "relay/netsock.h"

namespace vxrelay {

struct HttpReq {
  std::string method;  // first word of the request line, case kept
  std::string path;    // target up to its first '?'
  std::string query;   // target after its first '?'
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct HttpResp {
  int32_t status = 200;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;  // sent in ascending name order
  std::string body;
};

using HttpHandler = std::function<void(const HttpReq&, HttpResp&)>;

// Limits of one request.
inline constexpr std::size_t kMaxHeadBytes = 1048576;   // head without its blank line found
inline constexpr uint64_t kMaxBodyBytes = 4194304;      // announced content length
inline constexpr int kRequestTimeMs = 10000;            // whole request, head and body
inline constexpr int kMaxConnections = 32;              // connection threads per server

// Reads one request through `receive` (fills up to n bytes, returns the count;
// 0 ends the input). False when the connection must be closed without a
// response: head incomplete or over the limit, a request line without two
// blanks, a content length above the limit.
bool readRequest(const std::function<std::size_t(char* buffer, std::size_t n)>& receive, HttpReq& out);

// Parses the head (request line and header lines, without the blank line).
// False for a request line without two blanks.
bool parseRequestHead(const std::string& head, HttpReq& out);

// The content-length header read like atoll (0 when absent or no number);
// negative and oversized values come out above kMaxBodyBytes.
uint64_t contentLengthOf(const HttpReq& req);

// Requests from web pages carry an Origin header; the relay's own clients
// never send one, so such a request is refused before any handler runs.
bool refusedByOrigin(const HttpReq& req);

const char* reasonText(int32_t status);

// The whole response as sent: status line, CORS headers, Content-Type,
// Content-Length, Connection, the extra headers, the blank line, the body.
std::string serializeResponse(const HttpResp& resp);

// Runs the handler on the request; a handler that throws yields 500 "{}".
HttpResp runHandler(const HttpHandler& handler, const HttpReq& req);

class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool start(uint16_t port, HttpHandler handler, bool loopbackOnly);
  // Tightens the connection cap and the time per request (before start).
  void setLimits(int maxConnections, int requestTimeMs) {
    maxConnections_ = maxConnections;
    requestTimeMs_ = requestTimeMs;
  }
  // Stops listening, joins the accept thread and waits for the connections
  // that are still being served.
  void stop();

 private:
  void acceptLoop();
  void handleConnection(net::Socket s, std::shared_ptr<const HttpHandler> handler);

  net::Socket listener_ = net::kInvalidSocket;
  std::atomic<bool> running_{false};
  std::thread acceptThread_;
  std::shared_ptr<const HttpHandler> handler_;
  std::mutex connMutex_;
  std::condition_variable connDone_;
  int activeConnections_ = 0;
  int maxConnections_ = kMaxConnections;
  int requestTimeMs_ = kRequestTimeMs;
};

}  // namespace vxrelay
