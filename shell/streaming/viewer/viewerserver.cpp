/*
 * Runs the viewer server on top of the network library's HTTP server. Each request is copied into
 * a Request, answered through answerRequest and turned into bytes by serializeResponse. An
 * event-stream response also hands its socket to adoptEventClient, after which only broadcastSse
 * writes to it until it is closed. The client set has one mutex and the heartbeat's stop flag
 * another; a heartbeat thread broadcasts at intervals until stop() wakes and joins it.
 */
#include "streaming/viewer/viewerserver.h"

#include <chrono>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/socket.h"

namespace vxshell {

namespace vxsrv {

namespace {

// Lines that begin with a colon are comments in an event stream: they reach the browser but raise
// no event.
constexpr std::string_view kEventStreamOpen = ":ok\n\n";
constexpr std::string_view kHeartbeat = ": hb\n\n";

Response failure() {
  Response r;
  r.status = 500;
  r.body = "error";
  return r;
}

std::optional<std::string> writeWire(const Response& r) {
  std::vector<vxnet::HttpHeader> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  };
  if (r.sse) {
    headers.push_back({"Content-Type", "text/event-stream"});
    headers.push_back({"Cache-Control", "no-store"});
    headers.push_back({"Connection", "keep-alive"});
    return vxnet::writeResponse(static_cast<int>(r.status), "X", headers, kEventStreamOpen);
  }
  std::string length = std::to_string(r.body.size());
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  headers.push_back({"Content-Length", length});
  headers.push_back({"Connection", "close"});
  return vxnet::writeResponse(static_cast<int>(r.status), "X", headers, r.body);
}

Response statusOnly(int status) {
  Response r;
  r.status = static_cast<uint32_t>(status);
  return r;
}

}  // namespace

std::string serializeResponse(const Response& response) {
  if (auto wire = writeWire(response)) return std::move(*wire);
  // failure() sets no headers of its own, so there is nothing in it that writeWire could reject.
  return *writeWire(failure());
}

Response answerRequest(const Handler& handler, const Request& request) {
  if (request.method == "OPTIONS") return statusOnly(204);
  try {
    if (handler) return handler(request);
  } catch (...) {
  }
  return failure();
}

Server::~Server() { stop(); }

bool Server::start(uint16_t port, Handler handler) {
  if (running_.load()) return false;
  auto shared = std::make_shared<const Handler>(std::move(handler));
  vxnet::HttpServerPolicy policy;
  policy.serve = [this, shared](vxnet::HttpRequest& in, const vxnet::SockAddr& peer) {
    Request req;
    req.method = std::move(in.method);
    req.path = std::move(in.path);
    req.query = std::move(in.query);
    req.headers = std::move(in.headers);
    req.body = std::move(in.body);
    req.peer = peer.ip();
    Response resp = answerRequest(*shared, req);
    vxnet::HttpAnswer answer;
    // A 503 can only be sent before the stream opens. Several handler threads may pass this test
    // at the same count, so adoptEventClient checks the limit again under its lock.
    if (resp.sse && eventClients() >= kMaxEventClients) resp = statusOnly(503);
    if (resp.sse) answer.adopt = [this](vxnet::Socket s) { adoptEventClient(s); };
    answer.bytes = serializeResponse(resp);
    return answer;
  };
  policy.statusAnswer = [](int status) { return serializeResponse(statusOnly(status)); };
  vxnet::HttpServerLimits limits{kRequestLimits, kMaxConnections, kHeadTimeMs, kRequestTimeMs, kHandlerThreads};
  if (!http_.start(vxnet::SockAddr::anyV6(port), std::move(policy), limits)) return false;
  {
    std::lock_guard<std::mutex> lock(heartbeatMutex_);
    // A server started again after stop() still has the flag set, and its heartbeat thread would
    // end at once.
    heartbeatStop_ = false;
  }
  try {
    heartbeatThread_ = std::thread([this] { heartbeat(); });
  } catch (...) {
    http_.stop();
    return false;
  }
  auto bound = http_.localAddress();
  // With port 0 the system picks the port, so the real one is read back from the socket.
  port_ = bound ? bound->port() : port;
  running_.store(true);
  return true;
}

// running_ goes first, so that a socket handed over late is closed instead of kept. The heartbeat
// is joined before clientsMutex_ is taken, because broadcastSse needs that mutex and the join
// would otherwise never return.
void Server::stop() {
  running_.store(false);
  http_.stop();
  {
    std::lock_guard<std::mutex> lock(heartbeatMutex_);
    heartbeatStop_ = true;
  }
  heartbeatWake_.notify_all();
  if (heartbeatThread_.joinable()) heartbeatThread_.join();
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (vxnet::Socket s : sseClients_) vxnet::closeSocket(s);
  sseClients_.clear();
}

void Server::adoptEventClient(vxnet::Socket s) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  if (!running_.load() || sseClients_.size() >= kMaxEventClients) {
    vxnet::closeSocket(s);
    return;
  }
  sseClients_.insert(s);
}

std::size_t Server::eventClients() {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return sseClients_.size();
}

void Server::broadcastSse(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  char scratch[512];
  for (auto it = sseClients_.begin(); it != sseClients_.end();) {
    // A client that has closed is seen at once (its end of the stream is
    // readable), not only when a later send fails. The sockets are
    // non-blocking: a client whose buffer cannot take a small chunk has
    // stopped reading and never holds up the others.
    long got = vxnet::receiveNow(*it, scratch, sizeof scratch);
    // A result of 0 means that the client has closed. Other negative results only mean that
    // nothing was waiting to be read, and the chunk is sent.
    long n = got == 0 || got == vxnet::kFailed ? vxnet::kFailed : vxnet::sendNow(*it, chunk.data(), chunk.size());
    if (n == static_cast<long>(chunk.size())) {
      ++it;
      continue;
    }
    // A partly sent chunk also ends here, since the next one would start in the middle of it and
    // garble the stream.
    vxnet::closeSocket(*it);
    it = sseClients_.erase(it);
  }
}

void Server::heartbeat() {
  std::unique_lock<std::mutex> lock(heartbeatMutex_);
  for (;;) {
    if (heartbeatWake_.wait_for(lock, std::chrono::milliseconds(kHeartbeatMs), [this] { return heartbeatStop_; }))
      return;
    // Released while sending, so that stop() can set the flag without waiting for the broadcast.
    lock.unlock();
    broadcastSse(kHeartbeat);
    lock.lock();
  }
}

}  // namespace vxsrv

vxsrv::Server viewerServer;

}  // namespace vxshell
