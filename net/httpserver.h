// The event-loop HTTP/1.1 server of both programs: one thread waits on all
// connections and reads each request without blocking; complete requests go
// to a small pool of handler threads, and their responses are written by the
// waiting thread again. One request per connection. Each program keeps its
// own policy (fixed headers, reason texts, refusals) in the serve function
// and the status answers it gives.
//
// Limits: a connection cap (a connection beyond it is told 503), a time for
// the head and one for the whole request (not per receive), the request
// limits of HttpRequestReader (a content length above the body limit gets
// 413; a head that is too large or malformed, or a peer that stops before the
// head is complete, gets no response), and a bound on the memory of large
// requests being read (503 once it is passed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/address.h"
#include "net/http.h"
#include "net/socket.h"

namespace vxnet {

struct HttpServerLimits {
  HttpLimits request;
  int maxConnections = 1024;  // open connections (the system's descriptor limit may lower it)
  int headTimeMs = 2000;      // from the connection to the end of the head
  int requestTimeMs = 10000;  // whole request, head and body; also the time to write the response
  int handlerThreads = 8;     // handlers running at once
};

// A handler's answer. bytes: the whole response as sent; nullopt closes the
// connection without one. adopt: when set, the socket is not closed after
// the bytes are sent but handed to it (still non-blocking, no longer
// watched); it then belongs to adopt, which runs on the loop thread and must
// not block.
struct HttpAnswer {
  std::optional<std::string> bytes;
  std::function<void(Socket)> adopt;
};

// Runs on a handler thread, concurrently with other calls; must not throw
// (an exception closes the connection without a response).
using HttpServe = std::function<HttpAnswer(HttpRequest& request, const SockAddr& peer)>;

// What a program puts into its server.
struct HttpServerPolicy {
  HttpServe serve;
  // The bytes of a bare status answer of the server itself (413, 503).
  std::function<std::string(int status)> statusAnswer;
  // Called (on the loop thread) for every connection refused because the
  // server was full; may be empty.
  std::function<void()> refusedFull;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on local (an IPv6 wildcard serves IPv4 too). False when the port
  // cannot be bound or a thread cannot start; nothing runs then, and the
  // reason is in *error.
  bool start(const SockAddr& local, HttpServerPolicy policy, const HttpServerLimits& limits,
             std::string* error = nullptr);
  // Stops listening, closes every connection and waits for the handlers
  // that are still running. Safe on a server that never started.
  void stop();
  // The bound address while running (port 0 resolved).
  std::optional<SockAddr> localAddress() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vxnet
