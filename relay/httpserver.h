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

// Limits of one request and of a server.
inline constexpr std::size_t kMaxHeadBytes = 1048576;   // head without its blank line found
inline constexpr uint64_t kMaxBodyBytes = 4194304;      // announced content length
inline constexpr int kHeadTimeMs = 2000;                // from the connection to the end of the head
inline constexpr int kRequestTimeMs = 10000;            // whole request, head and body
inline constexpr int kMaxConnections = 1024;            // open connections per server
inline constexpr int kHandlerThreads = 8;               // handlers running at once per server

// Assembles one request from the bytes of a connection as they arrive: the
// head up to its blank line, then as many body bytes as the content length
// announces; bytes after those belong to no request and are dropped.
class RequestReader {
 public:
  enum class Status {
    NeedMore,   // head or body still incomplete
    Complete,   // request() holds the whole request
    Malformed,  // to be closed without a response: no blank line within the
                // head limit, a request line without two blanks, or the input
                // ended before the head was complete
    TooLarge,   // a content length above the limit (answered 413)
  };

  Status feed(const char* data, std::size_t n);
  // The input ended (peer closed, time up): a request within its body is
  // complete with what arrived.
  Status finish();
  Status status() const { return status_; }
  bool headComplete() const { return headDone_; }
  // Bytes of the request held so far, head and body.
  std::size_t heldBytes() const { return headDone_ ? headBytes_ + req_.body.size() : head_.size(); }
  uint64_t contentLength() const { return length_; }
  HttpReq& request() { return req_; }

 private:
  std::string head_;
  std::size_t headBytes_ = 0;
  bool headDone_ = false;
  uint64_t length_ = 0;
  HttpReq req_;
  Status status_ = Status::NeedMore;
};

// Reads one request through `receive` (fills up to n bytes, returns the count;
// 0 ends the input). False when the connection must be closed without a
// handler call: head incomplete or over the limit, a request line without two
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

// One thread waits on all connections of the server and reads each request
// without blocking; complete requests go to a small pool of handler threads,
// and their responses are written by the waiting thread again. A connection
// that does not finish its head in time is closed; one beyond the cap, or a
// large request that no longer fits the memory for requests, gets 503.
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
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vxrelay
