/*
 * Runs the STUN probe against small servers on the loopback address, so no test needs the
 * internet. Each FakeServer answers from its own thread with whatever its reply function builds
 * from the request's transaction id, which lets a test send correct, broken, late or no answers.
 * The time-outs are real, so tests with a silent server take seconds. Server lists are parsed
 * without any socket.
 */
#include "streaming/connect/stun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "net/stun.h"

namespace vxshell {
namespace {

namespace stun = vxnet::stun;
using Clock = std::chrono::steady_clock;

// A STUN server on 127.0.0.1 that answers each request with what `reply`
// makes of its transaction id (nothing for an empty answer).
class FakeServer {
 public:
  using Reply = std::function<std::vector<uint8_t>(const stun::TransactionId&)>;
  explicit FakeServer(Reply reply) : reply_(std::move(reply)) {
    // Port 0 lets the system choose a free one. The socket is open before the thread starts, so
    // at() is valid once the constructor returns, and an early request waits in the socket.
    EXPECT_TRUE(socket_.open(0, "127.0.0.1", nullptr));
    thread_ = std::thread([this] {
      uint8_t buf[1500];
      while (!stop_) {
        vxnet::SockAddr from;
        // The short time-out bounds how long the destructor waits for an idle thread to notice
        // stop_.
        int n = socket_.receive(buf, sizeof buf, from, 50);
        if (n <= 0) continue;
        // Counted before parsing, so requests that get no answer count as well.
        ++requests_;
        auto m = stun::parse(buf, static_cast<size_t>(n));
        if (!m || m->type != stun::kBindingRequest) continue;
        auto out = reply_(m->transactionId);
        if (!out.empty()) socket_.sendOne(from, out.data(), out.size());
      }
    });
  }
  // The join has to come before the members go, since the thread uses the socket and the reply
  // function; destroying a thread that is still joinable would also end the program.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }
  StunServer at() const { return {"127.0.0.1", socket_.localPort()}; }
  int requests() const { return requests_; }

 private:
  Reply reply_;
  vxnet::UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

vxnet::SockAddr v4(const char* ip, uint16_t port) { return *vxnet::SockAddr::parse(ip, port); }

// The lambda copies the pointer, not the text, so ip has to outlive the server; the callers pass
// string literals.
FakeServer::Reply mapsTo(const char* ip, uint16_t port) {
  return [=](const stun::TransactionId& t) {
    return stun::Builder(stun::kBindingSuccess, t).software("test").xorMappedAddress(v4(ip, port)).finish(nullptr);
  };
}

FakeServer::Reply silent() {
  return [](const stun::TransactionId&) { return std::vector<uint8_t>(); };
}

// A success response of the given attributes, with a correct length.
std::vector<uint8_t> response(uint16_t type, const stun::TransactionId& t, std::vector<uint8_t> attrs) {
  // The length field is big-endian and counts the attributes only, not the 20-byte header. The
  // four fixed bytes are the STUN magic cookie, and the 12-byte transaction id follows.
  std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(attrs.size() >> 8), uint8_t(attrs.size()),
                            0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), t.begin(), t.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// The rows sit on both sides of each border: second octets 63, 64, 127 and 128 after 100, and 15,
// 16, 31 and 32 after 172.
TEST(NatProbe, ClassifiesTheMappedAddress) {
  struct Case {
    const char* ip;
    bool cgn, priv;
  } cases[] = {{"100.72.1.5", true, false},  {"100.64.0.1", true, false},  {"100.127.255.1", true, false},
               {"100.128.0.1", false, false}, {"100.63.0.1", false, false}, {"172.16.0.9", false, true},
               {"172.31.9.9", false, true},   {"172.32.0.1", false, false}, {"172.15.0.1", false, false},
               {"192.168.0.2", false, true},  {"192.169.0.2", false, false}, {"10.1.2.3", false, true},
               {"11.0.0.1", false, false},    {"203.0.113.7", false, false}};
  for (const Case& c : cases) {
    FakeServer server(mapsTo(c.ip, 40000));
    auto r = probeNatType({server.at()});
    EXPECT_EQ(r, (nlohmann::json{{"ok", true}, {"ip", c.ip}, {"cgn", c.cgn}, {"priv", c.priv}, {"symmetric", false}}))
        << c.ip;
  }
}

TEST(NatProbe, SymmetricWhenTheServersSeeDifferentPorts) {
  // c reports another address but the same port, which must not count as symmetric.
  FakeServer a(mapsTo("203.0.113.1", 40000)), b(mapsTo("203.0.113.1", 40000)), c(mapsTo("203.0.113.9", 40000));
  auto same = probeNatType({a.at(), b.at(), c.at()});
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(same["ip"], "203.0.113.1");
  EXPECT_EQ(same["symmetric"], false) << "only ports count, not addresses";

  FakeServer d(mapsTo("203.0.113.1", 40001));
  EXPECT_EQ(probeNatType({a.at(), b.at(), d.at()})["symmetric"], true);
  // a and b take part in both probes and get one request each time, four together.
  EXPECT_EQ(a.requests() + b.requests(), 4);
}

TEST(NatProbe, GoesOnPastSilentAndUnknownServersAndFailsWhenNoneAnswers) {
  FakeServer quiet(silent()), answering(mapsTo("198.51.100.4", 5000)), other(mapsTo("198.51.100.4", 6000));
  auto start = Clock::now();
  // The silent server comes first and the empty host name cannot be resolved, so the address has
  // to come from the second entry.
  auto r = probeNatType({quiet.at(), answering.at(), {"", 3478}});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(r, (nlohmann::json{{"ok", true}, {"ip", "198.51.100.4"}, {"cgn", false}, {"priv", false},
                               {"symmetric", false}}));
  // The limit lies 100 ms below the 3000 ms time-out to allow for timer tolerance.
  EXPECT_GE(took, 2900) << "the silent server is waited for";
  // One request in the full wait shows that nothing is sent again.
  EXPECT_EQ(quiet.requests(), 1);

  FakeServer quiet2(silent());
  start = Clock::now();
  EXPECT_EQ(probeNatType({quiet.at(), quiet2.at()}), (nlohmann::json{{"ok", false}}));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 5800) << "each silent server costs its own receive time-out";
  EXPECT_EQ(probeNatType(std::vector<StunServer>{}), (nlohmann::json{{"ok", false}}));
}

TEST(StunBinding, TakesTheFirstMappingAttributeAndDecodesXor) {
  // MAPPED-ADDRESS 192.0.2.1:1000, then XOR-MAPPED-ADDRESS of another address.
  const std::vector<uint8_t> plainFirst = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x03, 0xE8, 192, 0,    2,    1,
                                           0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE1, 0xBA, 0xE1, 0x12, 0xA6, 0x43};
  // SOFTWARE (skipped, padded), then XOR-MAPPED-ADDRESS with the port bytes E1 BA.
  const std::vector<uint8_t> xorAfterOther = {0x80, 0x22, 0x00, 0x03, 'a',  'b',  'c',  0x00, 0x00, 0x20,
                                              0x00, 0x08, 0x00, 0x01, 0xE1, 0xBA, 0xE1, 0x12, 0xA6, 0x43};
  struct Case {
    const char* what;
    std::vector<uint8_t> attrs;
    const char* ip;
    int port;
  } cases[] = {{"plain first", plainFirst, "192.0.2.1", 1000}, {"xor", xorAfterOther, "192.0.2.1", 49320}};
  for (const Case& c : cases) {
    FakeServer server([&](const stun::TransactionId& t) { return response(stun::kBindingSuccess, t, c.attrs); });
    vxnet::UdpSocket socket;
    ASSERT_TRUE(socket.open(0, "0.0.0.0", nullptr));
    StunMapping m;
    ASSERT_TRUE(stunBinding(socket, "127.0.0.1", server.at().port, m)) << c.what;
    EXPECT_EQ(m.address, c.ip) << c.what;
    EXPECT_EQ(m.port, c.port) << c.what;
  }
}

TEST(StunBinding, RefusesAnswersThatAreNotItsSuccessResponse) {
  // Valid on its own and accepted in the test above, so each refusal below comes from what the row
  // changes around it.
  const std::vector<uint8_t> xorMapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE1, 0xBA, 0xE1, 0x12, 0xA6, 0x43};
  struct Case {
    const char* what;
    FakeServer::Reply reply;
  } cases[] = {
      {"binding error", [&](const stun::TransactionId& t) { return response(stun::kBindingError, t, xorMapped); }},
      {"other transaction",
       [&](const stun::TransactionId& t) {
         stun::TransactionId other = t;
         // A single flipped bit in the last byte of the id has to be enough for a refusal.
         other[11] ^= 1;
         return response(stun::kBindingSuccess, other, xorMapped);
       }},
      {"no mapping", [&](const stun::TransactionId& t) { return response(stun::kBindingSuccess, t, {}); }},
      {"truncated attribute",
       [&](const stun::TransactionId& t) {
         auto m = response(stun::kBindingSuccess, t, xorMapped);
         // The header still promises 12 attribute bytes while 10 arrive. With 30 bytes in all, the
         // datagram passes the minimum length and has to fail in the parser.
         m.resize(m.size() - 2);
         return m;
       }},
      {"attribute past the end",
       [&](const stun::TransactionId& t) {
         // Here the message length is right, but the attribute claims 64 bytes of value and only
         // four follow.
         auto m = response(stun::kBindingSuccess, t, {0x00, 0x20, 0x00, 0x40, 0, 1, 0xE1, 0xBA});
         return m;
       }},
      {"IPv6 mapping",
       [&](const stun::TransactionId& t) {
         // This response is well formed; it is refused only because the mapped address is not
         // IPv4.
         return stun::Builder(stun::kBindingSuccess, t).xorMappedAddress(*vxnet::SockAddr::parse("2001:db8::1", 9))
             .finish(nullptr);
       }},
  };
  for (const Case& c : cases) {
    FakeServer server(c.reply);
    vxnet::UdpSocket socket;
    ASSERT_TRUE(socket.open(0, "0.0.0.0", nullptr));
    StunMapping m;
    EXPECT_FALSE(stunBinding(socket, "127.0.0.1", server.at().port, m)) << c.what;
  }
}

TEST(StunBinding, ALateAnswerToAnEarlierRequestFailsTheNextOne) {
  // The first request times out; its answer arrives during the second one.
  FakeServer slow([](const stun::TransactionId& t) {
    // The first call gives up after 3000 ms, so this answer comes about 300 ms into the second
    // wait. It goes to the same socket with the first transaction id.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    return stun::Builder(stun::kBindingSuccess, t).xorMappedAddress(v4("203.0.113.5", 7)).finish(nullptr);
  });
  FakeServer quiet(silent());
  vxnet::UdpSocket socket;
  ASSERT_TRUE(socket.open(0, "0.0.0.0", nullptr));
  StunMapping m;
  EXPECT_FALSE(stunBinding(socket, "127.0.0.1", slow.at().port, m));
  // quiet sends nothing, so the late datagram is the only one that could be mistaken for its
  // answer.
  EXPECT_FALSE(stunBinding(socket, "127.0.0.1", quiet.at().port, m));
}

TEST(NatProbe, ServerListFromTheEnvironment) {
  struct Case {
    const char* list;
    std::vector<std::pair<std::string, uint16_t>> want;
  } cases[] = {
      {"203.0.113.2:19302,203.0.113.2:19303, stun.example:3478",
       {{"203.0.113.2", 19302}, {"203.0.113.2", 19303}, {"stun.example", 3478}}},
      {"a:0,b:65536,c:,:5,d,e f:1,g:12x,h:1", {{"h", 1}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // StunServer declares no equality operator, so the entries are compared as pairs.
    std::vector<std::pair<std::string, uint16_t>> got;
    for (const StunServer& s : parseStunServers(c.list)) got.push_back({s.host, s.port});
    EXPECT_EQ(got, c.want) << c.list;
  }
}

}  // namespace
}  // namespace vxshell
