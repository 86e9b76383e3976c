#include "net/httpserver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/poller.h"

namespace vxnet {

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
    Socket socket = kInvalidSocket;
    Phase phase = Phase::Reading;
    bool counted = true;  // false for a connection beyond the cap that is told 503
    int64_t acceptedAt = 0;
    int64_t deadline = 0;
    bool bodyTimed = false;
    HttpRequestReader reader{HttpLimits{}};
    SockAddr peer;
    std::function<void(Socket)> adopt;
    std::size_t charged = 0;  // share of kLargeRequestBytes
    std::string out;
    std::size_t sent = 0;
    int64_t lingerEnd = 0;
    std::size_t lingered = 0;
  };
  using ConnIt = std::unordered_map<uint64_t, Conn>::iterator;

  struct Job {
    uint64_t tag;
    HttpRequest req;
    SockAddr peer;
  };
  struct Done {
    uint64_t tag;
    HttpAnswer answer;
  };

  HttpServerLimits limits;
  HttpServerPolicy policy;
  int headTimeMs = 0;
  int requestTimeMs = 0;

  Socket listener = kInvalidSocket;
  std::unique_ptr<Poller> poller;
  std::atomic<bool> running{false};
  std::thread thread;
  std::vector<std::thread> workers;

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
  void onEvent(ConnIt it, const Poller::Event& e, std::vector<char>& buffer, int64_t now);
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
  void handOver(ConnIt it);
  void refusedFull() {
    if (policy.refusedFull) policy.refusedFull();
  }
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
  closeSocket(c.socket);
  if (c.counted)
    --open;
  else
    --refusing;
  largeBytes -= c.charged;
  conns.erase(it);
}

void HttpServer::Loop::handOver(ConnIt it) {
  Conn& c = it->second;
  poller->forget(c.socket);
  std::function<void(Socket)> adopt = std::move(c.adopt);
  Socket s = c.socket;
  c.socket = kInvalidSocket;
  close(it);
  adopt(s);
}

void HttpServer::Loop::run() {
  std::vector<Poller::Event> events;
  std::vector<char> buffer(65536);
  int64_t nextTick = 0;
  while (running.load()) {
    poller->wait(events, conns.empty() && acceptPausedUntil == 0 ? -1 : kTickMs);
    if (!running.load()) break;
    int64_t now = monotonicMs();
    for (const Poller::Event& e : events) {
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
    SockAddr peer;
    Socket s = vxnet::acceptPending(listener, &outOfHandles, &peer);
    if (s == kInvalidSocket) {
      if (outOfHandles) {
        poller->forget(listener);
        acceptPausedUntil = now + kAcceptPauseMs;
      }
      return;
    }
    bool full = open >= cap;
    if (full && refusing >= kMaxRefusing) {
      closeSocket(s);
      refusedFull();
      continue;
    }
    uint64_t tag = nextTag++;
    ConnIt it;
    try {
      it = conns.emplace(tag, Conn{}).first;
    } catch (...) {
      closeSocket(s);
      throw;
    }
    Conn& c = it->second;
    c.socket = s;
    c.peer = peer;
    c.reader = HttpRequestReader(limits.request);
    c.acceptedAt = now;
    c.counted = !full;
    if (full) {
      ++refusing;
      refusedFull();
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

void HttpServer::Loop::onEvent(ConnIt it, const Poller::Event& e, std::vector<char>& buffer, int64_t now) {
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
    long n = receiveNow(c.socket, buffer.data(), buffer.size());
    if (n == kWouldBlock) return;
    // The peer's end (or a broken connection) completes a request within its
    // body with what arrived.
    std::optional<HttpRead> st =
        n > 0 ? c.reader.feed(buffer.data(), static_cast<std::size_t>(n)) : c.reader.finish();
    if (!charge(c)) {
      refusedFull();
      answerStatus(it, 503, now);
      return;
    }
    if (!st) {
      if (c.reader.headComplete() && !c.bodyTimed) {
        // The body gets time by its size, within the time of the request.
        c.bodyTimed = true;
        int64_t byRate = now + headTimeMs + static_cast<int64_t>(c.reader.contentLength() / kMinBodyBytesPerMs);
        c.deadline = std::min(c.acceptedAt + requestTimeMs, byRate);
      }
      continue;
    }
    switch (*st) {
      case HttpRead::Ok:
        dispatch(it, now);
        return;
      case HttpRead::BodyTooLarge:
        answerStatus(it, 413, now);
        return;
      case HttpRead::Closed:
      case HttpRead::HeadTooLarge:
      case HttpRead::Malformed:
        close(it);
        return;
    }
  }
}

void HttpServer::Loop::dispatch(ConnIt it, int64_t now) {
  Conn& c = it->second;
  // Nothing is read while the handler runs: bytes after the request wait in
  // the socket until the response is written.
  poller->forget(c.socket);
  c.phase = Phase::Handling;
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobs.push_back(Job{it->first, std::move(c.reader.request()), c.peer});
  }
  jobReady.notify_one();
}

void HttpServer::Loop::answerStatus(ConnIt it, int32_t status, int64_t now) {
  startWriting(it, policy.statusAnswer(status), now);
}

void HttpServer::Loop::startWriting(ConnIt it, std::string bytes, int64_t now) {
  Conn& c = it->second;
  c.reader = HttpRequestReader(limits.request);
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
    long n = sendNow(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n == kWouldBlock) {
      if (!poller->watch(c.socket, it->first, false, true)) close(it);
      return;
    }
    if (n < 0) {
      close(it);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  if (c.adopt) {
    handOver(it);
    return;
  }
  // Read what the peer still sends until it closes, so that closing with
  // unread bytes does not reset the connection under the response.
  shutdownSend(c.socket);
  c.out = std::string();
  c.phase = Phase::Lingering;
  c.lingerEnd = now + kLingerMs;
  c.deadline = now + kLingerSilenceMs;
  if (!poller->watch(c.socket, it->first, true, false)) close(it);
}

void HttpServer::Loop::linger(ConnIt it, std::vector<char>& buffer, int64_t now) {
  Conn& c = it->second;
  for (;;) {
    long n = receiveNow(c.socket, buffer.data(), buffer.size());
    if (n == kWouldBlock) return;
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
      if (d.answer.bytes) {
        it->second.adopt = std::move(d.answer.adopt);
        startWriting(it, std::move(*d.answer.bytes), now);
      } else {
        close(it);
      }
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
      if (it->second.phase == Phase::Reading && it->second.reader.finish() == HttpRead::Ok)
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
    Done d{job.tag, {}};
    try {
      d.answer = policy.serve(job.req, job.peer);
    } catch (...) {
      // Out of memory while answering: the connection just closes.
      d.answer = HttpAnswer{};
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

bool HttpServer::start(const SockAddr& local, HttpServerPolicy policy, const HttpServerLimits& limits,
                       std::string* error) {
  Loop& l = *loop_;
  auto failed = [error](const char* why) {
    if (error && error->empty()) *error = why;
    return false;
  };
  if (l.listener != kInvalidSocket) return failed("already running");
  if (!initSockets()) return failed("sockets unavailable");
  l.poller = std::make_unique<Poller>();
  if (!l.poller->ok()) return failed("poller unavailable");
  Socket s = tcpListen(local, kListenBacklog, error);
  if (s == kInvalidSocket) return false;
  if (!setNonBlocking(s, true) || !l.poller->watch(s, kListenerTag, true, false)) {
    closeSocket(s);
    return failed("listener setup failed");
  }
  l.listener = s;
  l.limits = limits;
  l.policy = std::move(policy);
  l.headTimeMs = limits.headTimeMs;
  l.requestTimeMs = limits.requestTimeMs;
  // Each connection holds a descriptor; leave most of them to the rest of
  // the process.
  l.cap = std::min(limits.maxConnections, std::max(32, openFileLimit() / 3));
  l.stopping = false;
  l.running.store(true);
  try {
    for (int i = 0; i < std::max(1, limits.handlerThreads); ++i) l.workers.emplace_back([&l] { l.work(); });
    l.thread = std::thread([&l] { l.run(); });
  } catch (...) {
    stop();
    return failed("thread start failed");
  }
  return true;
}

std::optional<SockAddr> HttpServer::localAddress() const {
  if (loop_->listener == kInvalidSocket) return std::nullopt;
  return vxnet::localAddress(loop_->listener);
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
  // A loop that never ran (its thread did not start) leaves connections behind.
  while (!l.conns.empty()) l.close(l.conns.begin());
  if (l.listener != kInvalidSocket) {
    l.poller->forget(l.listener);
    closeSocket(l.listener);
    l.listener = kInvalidSocket;
  }
  {
    std::lock_guard<std::mutex> lock(l.doneMutex);
    l.done.clear();
  }
  l.policy = HttpServerPolicy{};
}

}  // namespace vxnet
