/*
 * Runs a real vxsrv::Server on a loopback port and speaks HTTP to it over raw sockets, so that
 * answers can be checked byte for byte. The fixture's handler records each request it is given and
 * answers by path: an exception, an event stream or a short text. Tests send through Client, read
 * until the server closes or a marker arrives, and compare the answer and the record with what
 * they expect. The record is written on the server's side and read by the test thread, so both
 * take the same mutex.
 */
#include "streaming/viewer/viewerserver.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"

namespace vxshell {

namespace {

using vxsrv::Request;
using vxsrv::Response;

// A raw client: sends bytes, reads what comes until the server closes or the
// time runs out.
struct Client {
  vxnet::Socket s = vxnet::kInvalidSocket;
  Client(const vxnet::SockAddr& to) { s = vxnet::tcpConnect(to, 2000); }
  ~Client() { vxnet::closeSocket(s); }
  bool send(const std::string& bytes) { return vxnet::sendAll(s, bytes.data(), bytes.size(), 5000); }
  // Everything until the peer closes (or timeoutMs of silence).
  std::string readAll(int timeoutMs = 5000) {
    std::string out;
    char buf[65536];
    for (;;) {
      long n = vxnet::receiveSome(s, buf, sizeof buf, timeoutMs);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has arrived (or the time is up).
  std::string readUntil(const std::string& marker, int timeoutMs) {
    std::string out;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Receives in slices of 100 ms, so the deadline is looked at even while nothing comes. Bytes
    // that arrive behind the marker in the same receive are returned too, which lets an exact
    // comparison notice them.
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      long n = vxnet::receiveSome(s, buf, sizeof buf, 100);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

class ViewerServer : public ::testing::Test {
 protected:
  vxsrv::Server server;
  std::mutex mutex;
  std::vector<Request> seen;

  void SetUp() override {
    ASSERT_TRUE(server.start(0, [this](const Request& r) {
      {
        // Recorded before the path is looked at, so a request that goes on to throw still counts
        // in handled().
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(r);
      }
      if (r.path == "/throw") throw std::runtime_error("x");
      if (r.path == "/events") {
        Response sse;
        sse.status = 200;
        sse.sse = true;
        return sse;
      }
      Response resp;
      resp.status = 200;
      resp.headers["Content-Type"] = "text/plain";
      resp.headers["Cache-Control"] = "no-store";
      resp.body = "hi";
      return resp;
    }));
  }
  // The handler refers to mutex and seen, which are declared after server and therefore destroyed
  // before it, so the server is stopped while they still exist.
  void TearDown() override { server.stop(); }
  vxnet::SockAddr v4() { return vxnet::SockAddr::loopbackV4(server.port()); }
  // One connection per request: readAll returns as soon as the server closes, and an answer left
  // open would cost its 5 s of silence.
  std::string exchange(const std::string& request) {
    Client c(v4());
    EXPECT_TRUE(c.send(request));
    return c.readAll();
  }
  Request last() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.empty() ? Request{} : seen.back();
  }
  // The stream's head is sent before the socket joins the clients.
  std::size_t clientsSettled(std::size_t want) {
    // Polls up to 100 times at 10 ms, about a second, then returns the count found, so a failed
    // expectation shows the real number.
    for (int i = 0; i < 100 && server.eventClients() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.eventClients();
  }
  std::size_t handled() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// The answers are compared whole, which pins the header order as well: the handler sets
// Content-Type first, yet Cache-Control is expected before it.
TEST_F(ViewerServer, AnswersExactly) {
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {"OPTIONS /anything HTTP/1.1\r\n\r\n", "HTTP/1.1 204 X\r\n" + kCors + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 X\r\n" + kCors +
                                     "Cache-Control: no-store\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\nhi"},
      {"GET /throw HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 X\r\n" + kCors + "Content-Length: 5\r\nConnection: close\r\n\r\nerror"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  // OPTIONS never reached the handler.
  EXPECT_EQ(handled(), 2u);
}

TEST_F(ViewerServer, HandsTheRequestOverAsSent) {
  exchange("POST /whep/abc?name=x&vid=1 HTTP/1.1\r\nUser-Agent: UA\r\nContent-Type:    application/sdp  \r\n"
           "content-type: application/sdp\r\n\r\nv=0");
  Request r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/whep/abc");
  EXPECT_EQ(r.query, "name=x&vid=1");
  EXPECT_EQ(r.headers["user-agent"], "UA");
  EXPECT_EQ(r.headers["content-type"], "application/sdp");  // the last line of a name wins
  EXPECT_EQ(r.body, "");  // no Content-Length: nothing waited for
  EXPECT_EQ(r.peer, "127.0.0.1");

  std::string body(vxsrv::kMaxBodyBytes, 'b');
  // The Content-Length is spelled out and has to equal kMaxBodyBytes; a new limit means changing
  // it here and the 300001 in the refusal test.
  std::string answer = exchange("POST /x HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 X\r\n", 0), 0u);
  EXPECT_EQ(last().body.size(), vxsrv::kMaxBodyBytes);

  // The same socket serves IPv6.
  Client c6(vxnet::SockAddr::loopbackV6(server.port()));
  ASSERT_TRUE(c6.send("GET /six HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c6.readAll().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(last().peer, "::1");
}

TEST_F(ViewerServer, RefusesMalformedAndOversizedRequests) {
  // The second request never ends its head and carries 70000 bytes of one header value; 300001 is
  // one byte over the body limit, and -1 gets the same 413 as a length too large.
  struct Case {
    std::string request;
    std::string answerStart;  // empty: closed without an answer
  } cases[] = {
      {"GET /only-one-space\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), ""},
      {"POST / HTTP/1.1\r\nContent-Length: 300001\r\n\r\n", "HTTP/1.1 413 X\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 413 X\r\n"},
  };
  for (const Case& c : cases) {
    std::string answer = exchange(c.request);
    if (c.answerStart.empty())
      EXPECT_EQ(answer, "") << c.request.substr(0, 40);
    else
      EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer;
  }
  EXPECT_EQ(handled(), 0u);
}

TEST_F(ViewerServer, ADribblingClientIsCutAtTheRequestDeadline) {
  // A byte every 300 ms would keep a per-receive time-out alive for ever.
  Client c(v4());
  auto started = std::chrono::steady_clock::now();
  std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
  bool closed = false;
  // After the 24 bytes of head the loop goes on with 'a', so the header value grows and the blank
  // line that would end the head never comes. 200 rounds of up to 300 ms bound the wait at about a
  // minute.
  for (std::size_t i = 0; i < 200 && !closed; ++i) {
    if (!c.send(std::string(1, i < head.size() ? head[i] : 'a'))) {
      closed = true;
      break;
    }
    vxnet::PollItem item{c.s, vxnet::kPollIn, 0};
    char b;
    // The poll sets the pace of one byte per 300 ms and also notices a close: readable with 0
    // bytes received means that the peer has closed.
    if (vxnet::pollSockets(&item, 1, 300) > 0 && vxnet::receiveSome(c.s, &b, 1, 0) == 0) closed = true;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(closed);
  EXPECT_LT(took.count(), vxsrv::kHeadTimeMs + 3000);
  EXPECT_EQ(handled(), 0u);
}

TEST_F(ViewerServer, EventStreamClientsGetChunksAndHeartbeats) {
  Client a(v4());
  ASSERT_TRUE(a.send("GET /events HTTP/1.1\r\n\r\n"));
  std::string head = a.readUntil(":ok\n\n", 3000);
  EXPECT_EQ(head, "HTTP/1.1 200 X\r\n" + kCors +
                      "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
                      ":ok\n\n");
  {
    // Its destructor closes the socket at the end of this block, so both streams must be counted
    // before then.
    Client gone(v4());
    ASSERT_TRUE(gone.send("GET /events HTTP/1.1\r\n\r\n"));
    gone.readUntil(":ok\n\n", 3000);
    ASSERT_EQ(clientsSettled(2), 2u);
  }
  // The closed client goes at the next chunk; the other one gets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.broadcastSse("data: {\"kbit\":4000,\"kind\":\"bitrate\"}\n\n");
  EXPECT_EQ(a.readUntil("\n\n", 2000), "data: {\"kbit\":4000,\"kind\":\"bitrate\"}\n\n");
  EXPECT_EQ(server.eventClients(), 1u);
  EXPECT_EQ(a.readUntil(": hb\n\n", vxsrv::kHeartbeatMs + 2000), ": hb\n\n");

  // Stopping closes the stream.
  server.stop();
  EXPECT_EQ(a.readAll(2000), "");
  EXPECT_EQ(server.eventClients(), 0u);
}

TEST_F(ViewerServer, EventStreamClientsAreCapped) {
  // Held by pointer because a Client closes its socket in the destructor: a vector of plain
  // Clients would copy them when it grows and close sockets still in use.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < vxsrv::kMaxEventClients; ++i) {
    clients.push_back(std::make_unique<Client>(v4()));
    ASSERT_TRUE(clients.back()->send("GET /events HTTP/1.1\r\n\r\n"));
  }
  for (auto& c : clients) c->readUntil(":ok\n\n", 3000);
  EXPECT_EQ(clientsSettled(vxsrv::kMaxEventClients), vxsrv::kMaxEventClients);
  EXPECT_EQ(exchange("GET /events HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503 X\r\n", 0), 0u);
  // Ordinary requests are still served.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 X\r\n", 0), 0u);
}

TEST(ViewerServerStart, RebindsAtOnceAndFailsOnAHeldPort) {
  vxsrv::Server server;
  ASSERT_TRUE(server.start(0, [](const Request&) { return Response{}; }));
  uint16_t port = server.port();
  // Finished connections leave the port in TIME_WAIT on the server's side.
  for (int i = 0; i < 3; ++i) {
    Client c(vxnet::SockAddr::loopbackV4(port));
    c.send("GET / HTTP/1.1\r\n\r\n");
    // Reading to the end matters: the server has then closed its side first, and the side that
    // closes first holds the TIME_WAIT state.
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 404 X\r\n", 0), 0u);
  }
  server.stop();
  server.stop();  // twice is harmless
  // The first start left the choice of port open with 0; this one asks for the very port just
  // given up.
  ASSERT_TRUE(server.start(port, [](const Request&) { return Response{}; }));
  EXPECT_FALSE(server.start(port, [](const Request&) { return Response{}; }));  // already running

  vxsrv::Server second;
  EXPECT_FALSE(second.start(port, [](const Request&) { return Response{}; }));
  second.stop();  // after a failed start
  server.stop();
}

}  // namespace

}  // namespace vxshell
