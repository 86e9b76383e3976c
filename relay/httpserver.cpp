#include "relay/httpserver.h"

#include "relay/netsock.h"
#include "relay/relaylog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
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

// A refusal counted and printed with the count so far, one line per second
// at most, so that a client hammering the port cannot flood the stream log.
class RefusalLine {
 public:
  explicit RefusalLine(const char* format) : format_(format) {}
  void count() {
    uint64_t n = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t second = nowMs() / 1000;
    int64_t last = lastSecond_.load(std::memory_order_relaxed);
    if (second != last && lastSecond_.compare_exchange_strong(last, second))
      relayPrint(format_, static_cast<unsigned long long>(n));
  }

 private:
  const char* format_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<int64_t> lastSecond_{-1};
};

RefusalLine originRefusals("relay: Anfrage mit Origin-Header abgewiesen (%llu insgesamt)\n");
RefusalLine fullRefusals("relay: HTTP-Server voll, Verbindung mit 503 abgewiesen (%llu insgesamt)\n");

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

RequestReader::Status RequestReader::feed(const char* data, std::size_t n) {
  if (status_ != Status::NeedMore) return status_;
  if (!headDone_) {
    // The blank line may straddle two pieces: search from 3 bytes back.
    std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(data, n);
    std::size_t end = head_.size() > 3 ? head_.find("\r\n\r\n", from) : std::string::npos;
    if (end == std::string::npos) {
      if (head_.size() > kMaxHeadBytes) status_ = Status::Malformed;
      return status_;
    }
    if (!parseRequestHead(head_.substr(0, end), req_)) return status_ = Status::Malformed;
    length_ = contentLengthOf(req_);
    if (length_ > kMaxBodyBytes) return status_ = Status::TooLarge;
    headDone_ = true;
    headBytes_ = end + 4;
    std::size_t rest = head_.size() - headBytes_;
    req_.body.assign(head_, headBytes_, static_cast<std::size_t>(std::min<uint64_t>(rest, length_)));
    head_ = std::string();
  } else {
    uint64_t missing = length_ - req_.body.size();
    req_.body.append(data, static_cast<std::size_t>(std::min<uint64_t>(n, missing)));
  }
  if (req_.body.size() >= length_) status_ = Status::Complete;
  return status_;
}

RequestReader::Status RequestReader::finish() {
  if (status_ == Status::NeedMore) status_ = headDone_ ? Status::Complete : Status::Malformed;
  return status_;
}

bool readRequest(const std::function<std::size_t(char*, std::size_t)>& receive, HttpReq& out) {
  RequestReader reader;
  std::vector<char> chunk(4096);
  while (reader.status() == RequestReader::Status::NeedMore) {
    std::size_t n = receive(chunk.data(), chunk.size());
    if (n == 0)
      reader.finish();
    else
      reader.feed(chunk.data(), n);
  }
  if (reader.status() != RequestReader::Status::Complete) return false;
  out = std::move(reader.request());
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

namespace {

constexpr uint64_t kListenerTag = 0;
constexpr int kTickMs = 50;  // granularity of the deadlines
// Room for a burst of connections between two rounds of the loop: a SYN
// beyond the queue is dropped and only retried after a second.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptPauseMs = 100;       // after running out of socket handles
constexpr int kMinBodyBytesPerMs = 1024;  // slowest body accepted, about 1 MB/s
constexpr int kMaxRefusing = 64;          // connections beyond the cap being told 503 at once
// After the response, what the peer still sends is read and dropped until it
// closes, stays silent for kLingerSilenceMs, has sent kLingerBytes or
// kLingerMs have passed.
constexpr int kLingerSilenceMs = 200;
constexpr int kLingerMs = 1000;
constexpr std::size_t kLingerBytes = 8388608;
// Memory of requests being read: the first kSmallRequestBytes of each are
// free (so that ordinary requests are never refused for memory); what lies
// above that, for all requests of the server together, is bounded by
// kLargeRequestBytes, and a request that would pass the bound gets 503.
constexpr std::size_t kSmallRequestBytes = 65536;
constexpr std::size_t kLargeRequestBytes = 67108864;

}  // namespace

// Everything of a running server. The connection table and the byte counts
// belong to the loop thread; the job and response queues are shared with the
// handler threads under their mutexes.
struct HttpServer::Loop {
  enum class Phase { Reading, Handling, Writing, Lingering };

  struct Conn {
    net::Socket socket = net::kInvalidSocket;
    Phase phase = Phase::Reading;
    bool counted = true;  // false for a connection beyond the cap that is told 503
    int64_t acceptedAt = 0;
    int64_t deadline = 0;
    bool bodyTimed = false;
    RequestReader reader;
    std::size_t charged = 0;  // share of kLargeRequestBytes
    std::string out;
    std::size_t sent = 0;
    int64_t lingerEnd = 0;
    std::size_t lingered = 0;
  };
  using ConnIt = std::unordered_map<uint64_t, Conn>::iterator;

  struct Job {
    uint64_t tag;
    HttpReq req;
  };
  struct Done {
    uint64_t tag;
    std::optional<std::string> bytes;  // empty when the response could not be made
  };

  int maxConnections = kMaxConnections;
  int headTimeMs = kHeadTimeMs;
  int requestTimeMs = kRequestTimeMs;

  net::Socket listener = net::kInvalidSocket;
  std::unique_ptr<net::Poller> poller;
  std::atomic<bool> running{false};
  std::thread thread;
  std::vector<std::thread> workers;
  std::shared_ptr<const HttpHandler> handler;

  std::mutex jobMutex;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  bool stopping = false;

  std::mutex doneMutex;
  std::vector<Done> done;

  // Loop thread only.
  std::unordered_map<uint64_t, Conn> conns;
  uint64_t nextTag = kListenerTag + 1;
  int cap = 0;
  int open = 0;      // counted connections
  int refusing = 0;  // the others
  std::size_t largeBytes = 0;
  int64_t acceptPausedUntil = 0;

  void run();
  void work();
  void acceptPending(int64_t now);
  void onEvent(ConnIt it, const net::Poller::Event& e, std::vector<char>& buffer, int64_t now);
  void readMore(ConnIt it, std::vector<char>& buffer, int64_t now);
  void dispatch(ConnIt it, int64_t now);
  void answerStatus(ConnIt it, int32_t status, int64_t now);
  void startWriting(ConnIt it, std::string bytes, int64_t now);
  void writeMore(ConnIt it, int64_t now);
  void linger(ConnIt it, std::vector<char>& buffer, int64_t now);
  void collectResponses(int64_t now);
  void expire(int64_t now);
  bool charge(Conn& c);
  void close(ConnIt it);
};

bool HttpServer::Loop::charge(Conn& c) {
  std::size_t held = c.reader.heldBytes();
  std::size_t large = held > kSmallRequestBytes ? held - kSmallRequestBytes : 0;
  largeBytes = largeBytes - c.charged + large;
  c.charged = large;
  return largeBytes <= kLargeRequestBytes;
}

void HttpServer::Loop::close(ConnIt it) {
  Conn& c = it->second;
  poller->forget(c.socket);
  net::closeSocket(c.socket);
  if (c.counted)
    --open;
  else
    --refusing;
  largeBytes -= c.charged;
  conns.erase(it);
}

void HttpServer::Loop::run() {
  std::vector<net::Poller::Event> events;
  std::vector<char> buffer(65536);
  int64_t nextTick = 0;
  while (running.load()) {
    poller->wait(events, conns.empty() && acceptPausedUntil == 0 ? -1 : kTickMs);
    if (!running.load()) break;
    int64_t now = nowMs();
    for (const net::Poller::Event& e : events) {
      try {
        if (e.tag == kListenerTag) {
          acceptPending(now);
          continue;
        }
        auto it = conns.find(e.tag);
        if (it != conns.end()) onEvent(it, e, buffer, now);
      } catch (...) {
        // Out of memory while serving a connection: it closes.
        auto it = conns.find(e.tag);
        if (it != conns.end()) close(it);
      }
    }
    collectResponses(now);
    if (now >= nextTick) {
      expire(now);
      nextTick = now + kTickMs;
    }
    if (acceptPausedUntil != 0 && now >= acceptPausedUntil && poller->watch(listener, kListenerTag, true, false))
      acceptPausedUntil = 0;
  }
  while (!conns.empty()) close(conns.begin());
}

void HttpServer::Loop::acceptPending(int64_t now) {
  // A bounded number per round keeps the connections already open served.
  for (int i = 0; i < 64; ++i) {
    bool outOfHandles = false;
    net::Socket s = net::acceptPending(listener, &outOfHandles);
    if (s == net::kInvalidSocket) {
      if (outOfHandles) {
        poller->forget(listener);
        acceptPausedUntil = now + kAcceptPauseMs;
      }
      return;
    }
    bool full = open >= cap;
    if (full && refusing >= kMaxRefusing) {
      net::closeSocket(s);
      fullRefusals.count();
      continue;
    }
    uint64_t tag = nextTag++;
    ConnIt it;
    try {
      it = conns.emplace(tag, Conn{}).first;
    } catch (...) {
      net::closeSocket(s);
      throw;
    }
    Conn& c = it->second;
    c.socket = s;
    c.acceptedAt = now;
    c.counted = !full;
    if (full) {
      ++refusing;
      fullRefusals.count();
      try {
        answerStatus(it, 503, now);
      } catch (...) {
        close(it);
      }
      continue;
    }
    ++open;
    c.deadline = now + headTimeMs;
    if (!poller->watch(s, tag, true, false)) close(it);
  }
}

void HttpServer::Loop::onEvent(ConnIt it, const net::Poller::Event& e, std::vector<char>& buffer, int64_t now) {
  switch (it->second.phase) {
    case Phase::Reading:
      readMore(it, buffer, now);
      break;
    case Phase::Writing:
      if (e.writable || e.broken) writeMore(it, now);
      break;
    case Phase::Lingering:
      linger(it, buffer, now);
      break;
    case Phase::Handling:
      break;  // not watched
  }
}

void HttpServer::Loop::readMore(ConnIt it, std::vector<char>& buffer, int64_t now) {
  Conn& c = it->second;
  // A bounded number of reads per round keeps one fast sender from holding
  // up the others.
  for (int i = 0; i < 16; ++i) {
    long n = net::receiveNow(c.socket, buffer.data(), buffer.size());
    if (n == net::kWouldBlock) return;
    // The peer's end (or a broken connection) completes a request within its
    // body with what arrived.
    RequestReader::Status st = n > 0 ? c.reader.feed(buffer.data(), static_cast<std::size_t>(n)) : c.reader.finish();
    if (!charge(c)) {
      fullRefusals.count();
      answerStatus(it, 503, now);
      return;
    }
    switch (st) {
      case RequestReader::Status::NeedMore:
        if (c.reader.headComplete() && !c.bodyTimed) {
          // The body gets time by its size, within the time of the request.
          c.bodyTimed = true;
          int64_t byRate = now + headTimeMs + static_cast<int64_t>(c.reader.contentLength() / kMinBodyBytesPerMs);
          c.deadline = std::min(c.acceptedAt + requestTimeMs, byRate);
        }
        break;
      case RequestReader::Status::Complete:
        dispatch(it, now);
        return;
      case RequestReader::Status::Malformed:
        close(it);
        return;
      case RequestReader::Status::TooLarge:
        answerStatus(it, 413, now);
        return;
    }
  }
}

void HttpServer::Loop::dispatch(ConnIt it, int64_t now) {
  Conn& c = it->second;
  if (refusedByOrigin(c.reader.request())) {
    originRefusals.count();
    answerStatus(it, 403, now);
    return;
  }
  // Nothing is read while the handler runs: bytes after the request wait in
  // the socket until the response is written.
  poller->forget(c.socket);
  c.phase = Phase::Handling;
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobs.push_back(Job{it->first, std::move(c.reader.request())});
  }
  jobReady.notify_one();
}

void HttpServer::Loop::answerStatus(ConnIt it, int32_t status, int64_t now) {
  HttpResp resp;
  resp.status = status;
  startWriting(it, serializeResponse(resp), now);
}

void HttpServer::Loop::startWriting(ConnIt it, std::string bytes, int64_t now) {
  Conn& c = it->second;
  c.reader = RequestReader{};
  charge(c);
  c.out = std::move(bytes);
  c.sent = 0;
  c.phase = Phase::Writing;
  c.deadline = now + requestTimeMs;
  writeMore(it, now);
}

void HttpServer::Loop::writeMore(ConnIt it, int64_t now) {
  Conn& c = it->second;
  while (c.sent < c.out.size()) {
    long n = net::sendNow(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n == net::kWouldBlock) {
      if (!poller->watch(c.socket, it->first, false, true)) close(it);
      return;
    }
    if (n < 0) {
      close(it);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  // Read what the peer still sends until it closes, so that closing with
  // unread bytes does not reset the connection under the response.
  net::shutdownSend(c.socket);
  c.out = std::string();
  c.phase = Phase::Lingering;
  c.lingerEnd = now + kLingerMs;
  c.deadline = now + kLingerSilenceMs;
  if (!poller->watch(c.socket, it->first, true, false)) close(it);
}

void HttpServer::Loop::linger(ConnIt it, std::vector<char>& buffer, int64_t now) {
  Conn& c = it->second;
  for (;;) {
    long n = net::receiveNow(c.socket, buffer.data(), buffer.size());
    if (n == net::kWouldBlock) return;
    c.lingered += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0 || c.lingered >= kLingerBytes) {
      close(it);
      return;
    }
    c.deadline = std::min(c.lingerEnd, now + kLingerSilenceMs);
  }
}

void HttpServer::Loop::collectResponses(int64_t now) {
  std::vector<Done> ready;
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    ready.swap(done);
  }
  for (Done& d : ready) {
    auto it = conns.find(d.tag);
    if (it == conns.end()) continue;
    try {
      if (d.bytes)
        startWriting(it, std::move(*d.bytes), now);
      else
        close(it);
    } catch (...) {
      close(it);
    }
  }
}

void HttpServer::Loop::expire(int64_t now) {
  std::vector<uint64_t> due;
  for (const auto& [tag, c] : conns)
    if (c.phase != Phase::Handling && now >= c.deadline) due.push_back(tag);
  for (uint64_t tag : due) {
    auto it = conns.find(tag);
    // A body cut short by its time goes to the handler as it is; a head
    // that is not complete in time gets no response.
    try {
      if (it->second.phase == Phase::Reading && it->second.reader.finish() == RequestReader::Status::Complete)
        dispatch(it, now);
      else
        close(it);
    } catch (...) {
      close(it);
    }
  }
}

void HttpServer::Loop::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(jobMutex);
      jobReady.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    Done d{job.tag, std::nullopt};
    try {
      d.bytes = serializeResponse(runHandler(*handler, job.req));
    } catch (...) {
      // Out of memory while answering: the connection just closes.
    }
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      done.push_back(std::move(d));
    }
    poller->wake();
  }
}

HttpServer::HttpServer() : loop_(std::make_unique<Loop>()) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::setLimits(int maxConnections, int headTimeMs, int requestTimeMs) {
  loop_->maxConnections = maxConnections;
  loop_->headTimeMs = headTimeMs;
  loop_->requestTimeMs = requestTimeMs;
}

bool HttpServer::start(uint16_t port, HttpHandler handler, bool loopbackOnly) {
  Loop& l = *loop_;
  if (l.listener != net::kInvalidSocket) return false;
  if (!net::initSockets()) return false;
  l.poller = std::make_unique<net::Poller>();
  if (!l.poller->ok()) return false;
  net::Socket s = net::tcpListen(port, loopbackOnly, kListenBacklog);
  if (s == net::kInvalidSocket) return false;
  if (!net::setNonBlocking(s) || !l.poller->watch(s, kListenerTag, true, false)) {
    net::closeSocket(s);
    return false;
  }
  l.listener = s;
  l.handler = std::make_shared<const HttpHandler>(std::move(handler));
  // Each connection holds a descriptor; leave most of them to the rest of
  // the process.
  l.cap = std::min(l.maxConnections, std::max(32, net::openFileLimit() / 3));
  l.stopping = false;
  l.running.store(true);
  try {
    for (int i = 0; i < kHandlerThreads; ++i) l.workers.emplace_back([&l] { l.work(); });
    l.thread = std::thread([&l] { l.run(); });
  } catch (...) {
    stop();
    return false;
  }
  return true;
}

void HttpServer::stop() {
  Loop& l = *loop_;
  l.running.store(false);
  if (l.thread.joinable()) {
    l.poller->wake();
    l.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(l.jobMutex);
    l.stopping = true;
    l.jobs.clear();
  }
  l.jobReady.notify_all();
  for (std::thread& t : l.workers) t.join();
  l.workers.clear();
  if (l.listener != net::kInvalidSocket) {
    l.poller->forget(l.listener);
    net::closeSocket(l.listener);
    l.listener = net::kInvalidSocket;
  }
  {
    std::lock_guard<std::mutex> lock(l.doneMutex);
    l.done.clear();
  }
  l.handler.reset();
}

}  // namespace vxrelay
