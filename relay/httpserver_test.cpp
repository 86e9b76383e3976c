#include "relay/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/test_descriptors_linux.h"

using namespace vxrelay;

namespace {

// A plain TCP client on 127.0.0.1.
struct Client {
  int fd = -1;
  Client() = default;  // for a socket connected by the test itself
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or timeoutMs passes).
  std::string readAll(int timeoutMs = 5000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the server closed the connection within timeoutMs.
  bool closedWithin(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

// A server on a free port chosen by the kernel's ephemeral range.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct ServerFixture : ::testing::Test {
  HttpServer server;
  uint16_t port = 0;
  std::atomic<int> calls{0};
  HttpReq lastReq;
  std::mutex reqMutex;

  // Handlers still running use the members above.
  void TearDown() override { server.stop(); }

  void startWith(HttpHandler h) {
    for (int i = 0; i < 20 && port == 0; ++i) {
      uint16_t p = freePort();
      if (server.start(p, h, true)) port = p;
    }
    ASSERT_NE(port, 0);
  }
  HttpHandler recording(std::function<void(const HttpReq&, HttpResp&)> f) {
    return [this, f](const HttpReq& r, HttpResp& w) {
      {
        std::lock_guard<std::mutex> lock(reqMutex);
        lastReq = r;
      }
      ++calls;
      f(r, w);
    };
  }
};

const char kCors[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, If-Match\r\n"
    "Access-Control-Expose-Headers: Location, Link\r\n";

}  // namespace

TEST(HttpResponse, ExactBytes) {
  HttpResp r;
  r.status = 204;
  EXPECT_EQ(serializeResponse(r), std::string("HTTP/1.1 204 No Content\r\n") + kCors +
                                      "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  r.status = 201;
  r.contentType = "application/sdp";
  r.headers["Location"] = "/live/whep/ab";
  r.headers["ETag"] = "x";
  r.body = "v=0\r\n";
  EXPECT_EQ(serializeResponse(r), std::string("HTTP/1.1 201 Created\r\n") + kCors +
                                      "Content-Type: application/sdp\r\nContent-Length: 5\r\nConnection: close\r\n"
                                      "ETag: x\r\nLocation: /live/whep/ab\r\n\r\nv=0\r\n");
  struct Case {
    int status;
    const char* reason;
  } reasons[] = {{200, "OK"},         {201, "Created"},           {204, "No Content"}, {400, "Bad Request"},
                 {404, "Not Found"},  {405, "Method Not Allowed"}, {302, "Error"},      {500, "Error"},
                 {403, "Error"}};
  for (const Case& c : reasons) EXPECT_STREQ(reasonText(c.status), c.reason);
}

TEST(HttpResponse, ThrowingHandlerGives500) {
  HttpResp r = runHandler(
      [](const HttpReq&, HttpResp& w) {
        w.status = 201;
        w.headers["Location"] = "x";
        w.contentType = "text/plain";
        throw 42;
      },
      HttpReq{});
  EXPECT_EQ(serializeResponse(r), std::string("HTTP/1.1 500 Error\r\n") + kCors +
                                      "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

// A handler's header that would end its line, or a name that is no token,
// could make a second response or header out of the first: answered like a
// handler that threw.
TEST(HttpResponse, HeadersThatWouldSplitTheResponseGive500) {
  const std::string failed = std::string("HTTP/1.1 500 Error\r\n") + kCors +
                             "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  struct Case {
    const char* why;
    const char* contentType;
    std::string name, value;
  } cases[] = {
      {"CR LF in a value", "application/json", "Location", "/live/whep/a\r\nSet-Cookie: x=1"},
      {"lone LF in a value", "application/json", "Link", "<stun:a>\nX: 1"},
      {"NUL in a value", "application/json", "Location", std::string("/a\0b", 4)},
      {"colon in a name", "application/json", "X-A: b", "c"},
      {"line break in the content type", "text/plain\r\nX: 1", "Location", "/x"},
  };
  for (const Case& c : cases) {
    HttpResp r;
    r.status = 201;
    r.contentType = c.contentType;
    r.headers[c.name] = c.value;
    r.body = "body";
    EXPECT_EQ(serializeResponse(r), failed) << c.why;
  }
}

TEST_F(ServerFixture, OneRequestPerConnection) {
  startWith(recording([](const HttpReq& r, HttpResp& w) { w.body = "{\"m\":\"" + r.method + "\",\"b\":\"" + r.body + "\"}"; }));
  Client c(port);
  // The head arrives in pieces; a second request follows on the same
  // connection and is never read.
  c.send("POST /v3/x?a=1 HTTP/1.1\r\nContent-");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("Length: 2\r\n\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("\nhiGET /second HTTP/1.1\r\n\r\n");
  std::string resp = c.readAll();
  EXPECT_EQ(resp, std::string("HTTP/1.1 200 OK\r\n") + kCors +
                      "Content-Type: application/json\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
                      "{\"m\":\"POST\",\"b\":\"hi\"}");
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard<std::mutex> lock(reqMutex);
  EXPECT_EQ(lastReq.path, "/v3/x");
  EXPECT_EQ(lastReq.query, "a=1");
}

TEST_F(ServerFixture, RequestsFromWebPagesAreRefused) {
  startWith(recording([](const HttpReq&, HttpResp& w) { w.body = "{}"; }));
  for (const char* origin : {"http://example.com", "null", "http://127.0.0.1:9997"}) {
    Client c(port);
    c.send(std::string("POST /v3/config/codec HTTP/1.1\r\nOrigin: ") + origin +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
    std::string resp = c.readAll();
    EXPECT_EQ(resp.rfind("HTTP/1.1 403 Error\r\nAccess-Control-Allow-Origin: *\r\n", 0), 0u) << resp;
  }
  EXPECT_EQ(calls.load(), 0);
  Client c(port);
  c.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerFixture, MalformedRequestsGetNoAnswerOversizedOnes413) {
  startWith(recording([](const HttpReq&, HttpResp& w) { w.body = "{}"; }));
  struct Case {
    std::string request;
    const char* answer;  // start of the response, "" for none
  } cases[] = {
      {"GARBAGE\r\n\r\n", ""},
      // A bare LF inside the head: no line is taken apart differently from
      // how another reader would (once this reached the handler as one
      // header "a" with the value "b\nC: d").
      {"GET /x HTTP/1.1\r\nA: b\nC: d\r\n\r\n", ""},
      {"GET /x HTTP/1.1\r\nA: b\rC: d\r\n\r\n", ""},
      {std::string("GET /x HTTP/1.1\r\nA: b\0\r\n\r\n", 26), ""},
      // No blank line within 1 MiB of head.
      {"GET /x HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'h'), ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "HTTP/1.1 413 Error\r\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", "HTTP/1.1 413 Error\r\n"},
      // The whole oversized body sent before the client reads: the answer
      // still arrives rather than a reset.
      {"POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n" + std::string(4194305, 'b'), "HTTP/1.1 413 Error\r\n"},
  };
  for (const Case& c : cases) {
    Client client(port);
    std::thread sender([&] { client.send(c.request); });
    std::string resp = client.readAll();
    sender.join();
    std::string label = c.request.substr(0, 60);
    if (*c.answer == 0) {
      EXPECT_EQ(resp, "") << label;
    } else {
      EXPECT_EQ(resp.rfind(std::string(c.answer) + kCors, 0), 0u) << label << " -> " << resp.substr(0, 80);
      EXPECT_NE(resp.find("Content-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos) << resp;
    }
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerFixture, TimeLimitPerRequestAndConnectionCap) {
  server.setLimits(4, 600, 600);
  startWith(recording([](const HttpReq&, HttpResp& w) { w.body = "{}"; }));
  // A client that drips its head: closed when the head's time is up,
  // although every single byte comes well within the limit.
  {
    Client slow(port);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      slow.send("X");
      closed = slow.closedWithin(100);
    }
    EXPECT_TRUE(closed);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 2000);
  }
  // Four idle connections fill the server; a fifth is told so at once and
  // served again once the idle ones timed out.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    Client extra(port);
    extra.send("GET /x HTTP/1.1\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    std::string resp = extra.readAll(1000);
    EXPECT_EQ(resp, std::string("HTTP/1.1 503 Error\r\n") + kCors +
                        "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Client later(port);
  later.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(later.readAll().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(calls.load(), 1);
}

// Milliseconds from sending a GET to the end of its response, -1 when no
// 200 came.
long timedGet(uint16_t port, const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  Client c(port);
  c.send("GET " + path + " HTTP/1.1\r\n\r\n");
  std::string resp = c.readAll();
  if (resp.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(ServerFixture, SlowClientsAndSlowHandlersHoldUpNobody) {
  startWith(recording([](const HttpReq& r, HttpResp& w) {
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.body = "{}";
  }));
  // A client sending one byte of its head every 500 ms is closed at the
  // head's deadline; a handler that takes its time runs beside it.
  std::atomic<long> slowClosedAfter{0};
  std::thread loris([&] {
    Client c(port);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      c.send("G");
      if (c.closedWithin(500)) break;
    }
    slowClosedAfter = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  });
  std::atomic<long> slowHandled{0};
  std::thread slowRequest([&] { slowHandled = timedGet(port, "/slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<long> fast;
  for (int i = 0; i < 10; ++i) fast.push_back(timedGet(port, "/fast"));
  loris.join();
  slowRequest.join();
  for (long ms : fast) {
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
  }
  EXPECT_GE(slowHandled.load(), 1400);
  EXPECT_GE(slowClosedAfter.load(), kHeadTimeMs - 100);
  EXPECT_LT(slowClosedAfter.load(), kHeadTimeMs + 1000);
}

TEST_F(ServerFixture, LargeBodiesShareABoundedStore) {
  startWith(recording([](const HttpReq& r, HttpResp& w) { w.body = std::to_string(r.body.size()); }));
  // Connections that send all but the last byte of a 4 MiB body: the first
  // ones are held, later ones get 503 once their bytes no longer fit, and a
  // small request is served throughout.
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(4194303, 'b');
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> senders;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    senders.emplace_back([&, c = clients.back().get()] { c->send(request); });
  }
  for (std::thread& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Client*> held;
  int refused = 0;
  for (auto& c : clients) {
    std::string resp = c->readAll(50);
    if (resp.empty())
      held.push_back(c.get());
    else if (resp.rfind("HTTP/1.1 503 Error\r\n", 0) == 0)
      ++refused;
  }
  EXPECT_GE(held.size(), 12u);
  EXPECT_GE(refused, 4);
  EXPECT_EQ(held.size() + refused, clients.size());
  EXPECT_GE(timedGet(port, "/small"), 0);
  ASSERT_FALSE(held.empty());
  held[0]->send("b");
  EXPECT_NE(held[0]->readAll().find("\r\n\r\n4194304"), std::string::npos);
}

TEST_F(ServerFixture, OutOfDescriptorsPausesAcceptingAndRecovers) {
  startWith(recording([](const HttpReq&, HttpResp& w) { w.body = "{}"; }));
  // Client sockets made first; then the process may open no further
  // descriptor, so the server cannot accept their connections.
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  vxnet::test::NoFreeDescriptors exhausted;
  ASSERT_TRUE(exhausted.ok());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : sockets) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The waiting connections must not make the server spin.
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  exhausted.release();
  ASSERT_TRUE(exhausted.ok());
  double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 200.0);
  // With descriptors again, the queued connections are served.
  std::string req = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(sockets[0], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  Client c;
  c.fd = sockets[0];
  EXPECT_EQ(c.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (size_t i = 1; i < sockets.size(); ++i) ::close(sockets[i]);
}

TEST(HttpServerStart, HeldPortFailsAndStopWakesTheAcceptThread) {
  uint16_t port = freePort();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  HttpServer blocked;
  EXPECT_FALSE(blocked.start(port, [](const HttpReq&, HttpResp&) {}, true));
  blocked.stop();  // harmless without a start
  ::close(holder);

  HttpServer server;
  ASSERT_TRUE(server.start(port, [](const HttpReq&, HttpResp&) {}, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the accept thread blocks
  auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  Client refused(port);
  EXPECT_EQ(refused.fd, -1);
}
