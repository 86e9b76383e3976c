#include "relay/httpserver.h"

#include "relay/relaylog.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <vector>

namespace vxrelay {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
    if (v > (LLONG_MAX - d) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// One line per second at most, so that a page hammering the port cannot
// flood the stream log.
void logOriginRefusal() {
  static std::atomic<uint64_t> refused{0};
  static std::atomic<int64_t> lastSecond{-1};
  uint64_t n = refused.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t second = nowMs() / 1000;
  int64_t last = lastSecond.load(std::memory_order_relaxed);
  if (second != last && lastSecond.compare_exchange_strong(last, second))
    relayPrint("relay: Anfrage mit Origin-Header abgewiesen (%llu insgesamt)\n", static_cast<unsigned long long>(n));
}

}  // namespace

bool parseRequestHead(const std::string& head, HttpReq& out) {
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  std::size_t b1 = requestLine.find(' ');
  if (b1 == std::string::npos) return false;
  std::size_t b2 = requestLine.find(' ', b1 + 1);
  if (b2 == std::string::npos) return false;
  out.method = requestLine.substr(0, b1);
  std::string target = requestLine.substr(b1 + 1, b2 - b1 - 1);
  std::size_t q = target.find('?');
  if (q == std::string::npos) {
    out.path = target;
    out.query.clear();
  } else {
    out.path = target.substr(0, q);
    out.query = target.substr(q + 1);
  }
  out.headers.clear();
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    out.headers[name] = line.substr(v);
  }
  return true;
}

uint64_t contentLengthOf(const HttpReq& req) {
  auto it = req.headers.find("content-length");
  if (it == req.headers.end()) return 0;
  long long v = parseLongLong(it->second);
  if (v < 0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

bool refusedByOrigin(const HttpReq& req) { return req.headers.count("origin") != 0; }

bool readRequest(const std::function<std::size_t(char*, std::size_t)>& receive, HttpReq& out) {
  std::string buf;
  std::vector<char> chunk(4096);
  std::size_t headEnd = std::string::npos;
  for (;;) {
    std::size_t n = receive(chunk.data(), chunk.size());
    if (n == 0) return false;
    // The blank line may straddle two receives: search from 3 bytes back.
    std::size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk.data(), n);
    if (buf.size() > 3) {
      headEnd = buf.find("\r\n\r\n", from);
      if (headEnd != std::string::npos) break;
    }
    if (buf.size() > kMaxHeadBytes) return false;
  }
  if (!parseRequestHead(buf.substr(0, headEnd), out)) return false;
  uint64_t length = contentLengthOf(out);
  if (length > kMaxBodyBytes) return false;
  out.body = buf.substr(headEnd + 4);
  while (out.body.size() < length) {
    std::size_t n = receive(chunk.data(), chunk.size());
    if (n == 0) break;
    out.body.append(chunk.data(), n);
  }
  // Bytes past the announced length belong to no request (one request per
  // connection) and are not part of the body.
  if (out.body.size() > length) out.body.resize(static_cast<std::size_t>(length));
  return true;
}

const char* reasonText(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

std::string serializeResponse(const HttpResp& resp) {
  std::string out;
  out.reserve(320 + resp.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += reasonText(resp.status);
  out += "\r\n";
  out += "Access-Control-Allow-Origin: *\r\n";
  out += "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n";
  out += "Access-Control-Allow-Headers: Content-Type, If-Match\r\n";
  out += "Access-Control-Expose-Headers: Location, Link\r\n";
  out += "Content-Type: " + resp.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += resp.body;
  return out;
}

HttpResp runHandler(const HttpHandler& handler, const HttpReq& req) {
  HttpResp resp;
  try {
    if (handler) handler(req, resp);
  } catch (...) {
    resp = HttpResp{};
    resp.status = 500;
    resp.body = "{}";
  }
  return resp;
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(uint16_t port, HttpHandler handler, bool loopbackOnly) {
  if (listener_ != net::kInvalidSocket) return false;
  handler_ = std::make_shared<const HttpHandler>(std::move(handler));
  if (!net::initSockets()) return false;
  net::Socket s = net::tcpListen(port, loopbackOnly, 16);
  if (s == net::kInvalidSocket) return false;
  listener_ = s;
  running_.store(true);
  try {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  } catch (...) {
    running_.store(false);
    net::closeSocket(listener_);
    listener_ = net::kInvalidSocket;
    return false;
  }
  return true;
}

void HttpServer::stop() {
  running_.store(false);
  if (listener_ != net::kInvalidSocket) {
    net::stopListener(listener_, [this] {
      if (acceptThread_.joinable()) acceptThread_.join();
    });
    listener_ = net::kInvalidSocket;
  }
  std::unique_lock<std::mutex> lock(connMutex_);
  connDone_.wait(lock, [this] { return activeConnections_ == 0; });
  handler_.reset();
}

void HttpServer::acceptLoop() {
  while (running_.load()) {
    net::Socket c = net::acceptConnection(listener_);
    if (c == net::kInvalidSocket) {
      if (!running_.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(connMutex_);
      if (activeConnections_ >= maxConnections_) {
        net::closeSocket(c);
        continue;
      }
      ++activeConnections_;
    }
    try {
      std::thread([this, c, h = handler_] { handleConnection(c, h); }).detach();
    } catch (...) {
      net::closeSocket(c);
      std::lock_guard<std::mutex> lock(connMutex_);
      --activeConnections_;
      connDone_.notify_all();
    }
  }
}

void HttpServer::handleConnection(net::Socket s, std::shared_ptr<const HttpHandler> handler) {
  try {
    const int64_t deadline = nowMs() + requestTimeMs_;
    HttpReq req;
    bool ok = readRequest(
        [&](char* buffer, std::size_t n) -> std::size_t {
          int64_t left = deadline - nowMs();
          if (left <= 0) return 0;
          long got = net::receiveSome(s, buffer, n, static_cast<int>(left));
          return got > 0 ? static_cast<std::size_t>(got) : 0;
        },
        req);
    if (ok) {
      HttpResp resp;
      if (refusedByOrigin(req)) {
        resp.status = 403;
        logOriginRefusal();
      } else {
        resp = runHandler(*handler, req);
      }
      std::string bytes = serializeResponse(resp);
      if (net::sendAll(s, bytes.data(), bytes.size(), requestTimeMs_)) {
        net::shutdownSend(s);
        // Read what the peer still sends until it closes, so that closing
        // with unread bytes does not reset the connection under the answer.
        char sink[4096];
        for (int i = 0; i < 16 && net::receiveSome(s, sink, sizeof sink, 200) > 0; ++i) {
        }
      }
    }
  } catch (...) {
    // Out of memory while reading or answering: the connection just closes.
  }
  net::closeSocket(s);
  handler.reset();
  std::lock_guard<std::mutex> lock(connMutex_);
  --activeConnections_;
  connDone_.notify_all();
}

}  // namespace vxrelay
