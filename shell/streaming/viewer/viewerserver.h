// The viewer server: the small HTTP/1.1 server on TCP 8787 that viewers'
// browsers reach for the player page, their configuration, the WHEP proxy
// and the player events. One request per connection ("Connection: close"),
// permissive CORS on every answer, OPTIONS answered by the server itself; a
// response marked as an event stream keeps its connection open as a client
// of the player events, with a heartbeat comment every 8 seconds. It listens
// on [::] with IPv6-only off, so IPv4 and IPv6 viewers alike reach it.
//
// Built on the network library's event-loop server: a cap on connections, a
// deadline for each whole request, caps on head and body, a cap on
// event-stream clients; sends never raise SIGPIPE and a stopped server's
// port can be bound again at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "net/httpserver.h"

namespace vxshell {

namespace vxsrv {

struct Request {
  std::string method;  // as sent, case kept
  std::string path;    // target up to its first '?', not decoded
  std::string query;   // target after its first '?', not decoded
  std::map<std::string, std::string> headers;  // names lower-cased; the last line of a name wins
  std::string body;
  std::string peer;  // remote address: dotted IPv4 (no "::ffff:"), IPv6 in its usual form
};

struct Response {
  uint32_t status = 404;
  std::map<std::string, std::string> headers;  // written in ascending byte order of the names
  std::string body;
  bool sse = false;  // the connection becomes an event-stream client; headers and body are not sent
};

// Runs on the server's handler threads, concurrently; may throw (the answer
// is then 500 "error").
using Handler = std::function<Response(const Request&)>;

inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr uint64_t kMaxBodyBytes = 300000;
inline constexpr int kMaxConnections = 256;
inline constexpr int kHeadTimeMs = 10000;     // from the connection to the end of the head
inline constexpr int kRequestTimeMs = 15000;  // the whole request, head and body
inline constexpr int kHandlerThreads = 16;    // WHEP offers wait for the relay
inline constexpr std::size_t kMaxEventClients = 128;
inline constexpr int kHeartbeatMs = 8000;
inline constexpr vxnet::HttpLimits kRequestLimits{kMaxHeadBytes, 100, kMaxBodyBytes, 8192};

// The bytes of an answer as the server sends it: "HTTP/1.1 <status> X", the
// three CORS lines, then for a plain answer the handler's headers,
// Content-Length and "Connection: close", the blank line and the body; for an
// event stream its three header lines, the blank line and ":ok". A header
// that would split the answer makes it 500 "error".
std::string serializeResponse(const Response& response);

// The answer to a request as the server gives it, the handler's call
// included: 204 for OPTIONS without calling it, 500 "error" when it throws.
Response answerRequest(const Handler& handler, const Request& request);

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the handler and listens on [::]:port (port 0 picks one). False
  // when binding fails or a thread cannot start; nothing runs then. Also
  // false on a server that is running.
  bool start(uint16_t port, Handler handler);
  // Ends listening and the heartbeat and closes every event-stream client.
  // Safe on a server whose start failed.
  void stop();
  bool running() const { return running_.load(); }
  uint16_t port() const { return port_; }

  // Sends one ready event-stream chunk to every client; a client that does
  // not take it whole at once (gone, or not reading) is closed and dropped.
  // Any thread.
  void broadcastSse(std::string_view chunk);
  std::size_t eventClients();

 private:
  void adoptEventClient(vxnet::Socket s);
  void heartbeat();

  std::mutex clientsMutex_;
  std::set<vxnet::Socket> sseClients_;  // under clientsMutex_
  std::mutex heartbeatMutex_;
  std::condition_variable heartbeatWake_;
  bool heartbeatStop_ = false;  // under heartbeatMutex_
  std::thread heartbeatThread_;
  vxnet::HttpServer http_;
  std::atomic<bool> running_{false};
  uint16_t port_ = 0;
};

}  // namespace vxsrv

// The process's viewer server, started by the broadcast and the HTTP self-test.
extern vxsrv::Server viewerServer;

}  // namespace vxshell
