/*
 * Tests the control routes, and the WHEP routes beside them, without opening a port. Requests are
 * built by hand and passed through runHandler to the endpoints, which share one RelayCore, so a
 * session added or removed on one side shows on the other. Sessions are put straight into the core
 * with fake peers and tracks, whose fields let a test play a failed connection or see that close
 * was called. Bodies are compared as whole strings, which also pins the key order and the compact
 * form.
 */
#include "relay/controlapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "relay/whep.h"

using namespace vxrelay;

namespace {

// Stands in for a viewer's connection. A test sets dead to make the connection count as failed,
// and reads closed to see whether the core hung up.
struct FakePeer : SessionPeer {
  bool dead = false;
  bool closed = false;
  std::string candidate;
  bool failedOrClosed() const override { return dead; }
  void close() override { closed = true; }
  std::string selectedRemoteCandidate() const override { return candidate; }
  std::string remoteAddress() const override { return ""; }
};

// A track that is open and accepts whatever it is given; these tests need it to be present, not to
// carry media.
struct FakeTrack : SessionTrack {
  bool isOpen() const override { return true; }
  uint32_t startTimestamp() const override { return 0; }
  bool send(const std::shared_ptr<const std::vector<uint8_t>>&, uint32_t) override { return true; }
};

// The core is declared first because the two endpoints take its address. The test framework builds
// a new fixture for each test, so sessions and settings do not carry over.
struct Api : ::testing::Test {
  RelayCore core{RelayConfig{}};
  ControlApi api{&core};
  WhepEndpoint whep{&core};

  HttpResp call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpReq req;
    req.method = method;
    req.path = path;
    req.body = body;
    // runHandler rather than a direct call, because a handler that throws must end as a response
    // with status 500, which the tests below check.
    return runHandler([this](const HttpReq& r, HttpResp& w) { api.handle(r, w); }, req);
  }
  HttpResp callWhep(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpReq req;
    req.method = method;
    req.path = path;
    req.body = body;
    return runHandler([this](const HttpReq& r, HttpResp& w) { whep.handle(r, w); }, req);
  }

  // Adds a session without any negotiation and returns its peer, so that the test can change the
  // connection's state afterwards.
  std::shared_ptr<FakePeer> addSession(const std::string& id, const std::string& ua, const std::string& query,
                                       bool video, bool av1) {
    auto s = std::make_shared<RelayCore::Session>();
    auto peer = std::make_shared<FakePeer>();
    s->id = id;
    s->userAgent = ua;
    s->query = query;
    s->peerConnection = peer;
    // Without a video track the session stands for a viewer that takes no video.
    if (video) s->videoTrack = std::make_shared<FakeTrack>();
    s->isAV1 = av1;
    // A fixed count that the session list has to repeat.
    s->bytesSent = 1234;
    core.addSession(s);
    return peer;
  }
};

}  // namespace

// On an idle relay the lists are empty and the flags false. The 404 rows show two different
// bodies: a kick with an unknown or empty id says "not found", while an unmatched route gives an
// empty object. Methods are case-sensitive and a trailing slash makes another path.
TEST_F(Api, FreshRelayBodies) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v3/paths/get/live", 200,
       R"({"bytesReceived":0,"name":"live","needAV1":false,"needH264":false,"ready":false,"tracks":["H264","Opus"]})"},
      {"GET", "/v3/webrtcsessions/list", 200, R"({"itemCount":0,"items":[],"pageCount":1})"},
      {"POST", "/v3/webrtcsessions/kick/", 404, R"({"error":"not found"})"},
      {"POST", "/v3/webrtcsessions/kick/0123456789abcdef0123456789abcdef", 404, R"({"error":"not found"})"},
      {"POST", "/v3/webrtcsessions/kick", 404, "{}"},
      {"GET", "/v3/config/codec", 404, "{}"},
      {"POST", "/v3/webrtcsessions/list", 404, "{}"},
      {"OPTIONS", "/v3/paths/get/live", 404, "{}"},
      {"get", "/v3/paths/get/live", 404, "{}"},
      {"GET", "/v3/paths/get/live/", 404, "{}"},
      {"GET", "/", 404, "{}"},
  };
  for (const Case& c : cases) {
    HttpResp r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.contentType, "application/json");
  }
}

TEST_F(Api, CodecMode) {
  struct Case {
    const char* body;
    int status;
    const char* mode;  // nullptr: unchanged
  } cases[] = {
      {R"({"mode":"av1"})", 200, "av1"},   {R"({"mode":"h264"})", 200, "h264"}, {R"({"mode":"H264"})", 200, "auto"},
      {R"({})", 200, "auto"},              {R"({"mode":"x"})", 200, "auto"},    {"null", 400, nullptr},
      {"not json", 400, nullptr},          {"[1]", 400, nullptr},               {R"({"mode":5})", 500, nullptr},
      {"", 400, nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // Each row starts from "h264", which differs from the default "auto", so an unchanged mode can
    // be told from a reset one. The line this call prints is captured and thrown away.
    core.setCodecMode("h264");
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    HttpResp r = call("POST", "/v3/config/codec", c.body);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{}") << c.body;
    // Unknown names, including "H264" in capitals, are accepted with 200 and end as "auto".
    EXPECT_EQ(core.codecMode(), c.mode ? c.mode : "h264") << c.body;
    // The line appears on each accepted request, even when "h264" replaces "h264", and is missing
    // when the body was refused.
    EXPECT_EQ(out, c.mode ? std::string("relay: codec-mode -> ") + c.mode + "\n" : "") << c.body;
  }
}

TEST_F(Api, IceConfiguration) {
  HttpResp r = call("POST", "/v3/config/ice",
                    R"({"additionalHosts":["192.0.2.7",5,"198.51.100.1"],)"
                    R"("iceServers":[{"url":"stun:stun.example.org:3478"},{"user":"u"},)"
                    R"({"url":"turn:turn.example.org","user":"u1","pass":"p1"},"x",{"url":""}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  RelayConfig cfg = core.config();
  // The number 5 between the two addresses is skipped and does not spoil the request.
  EXPECT_EQ(cfg.additionalHosts, (std::vector<std::string>{"192.0.2.7", "198.51.100.1"}));
  // Two of five entries remain: one has no url, one is a bare string and one has an empty url.
  ASSERT_EQ(cfg.iceServers.size(), 2u);
  EXPECT_EQ(cfg.iceServers[0].url, "stun:stun.example.org:3478");
  EXPECT_EQ(cfg.iceServers[0].user, "");
  EXPECT_EQ(cfg.iceServers[0].pass, "");
  EXPECT_EQ(cfg.iceServers[1].user, "u1");
  EXPECT_EQ(cfg.iceServers[1].pass, "p1");
  // The request names no port, so the configured one has to survive the update.
  EXPECT_EQ(cfg.icePort, 8189);

  // Refused bodies and wrongly typed fields change nothing.
  for (const char* bad : {"[]", "null", "{", R"({"iceServers":[{"url":"stun:a","user":7}]})",
                          R"({"additionalHosts":["h"],"iceServers":[{"url":1}]})"}) {
    HttpResp b = call("POST", "/v3/config/ice", bad);
    // Bodies that begin with a brace and a quote are valid objects with a wrongly typed field,
    // which throws and gives 500. The others, including the lone brace, fail the object check and
    // give 400.
    EXPECT_EQ(b.status, bad[0] == '{' && bad[1] == '"' ? 500 : 400) << bad;
    EXPECT_EQ(b.body, "{}");
    // The two hosts of the first request are still there. The last bad body shows the order: its
    // hosts were already read when the bad url threw, yet nothing was stored.
    EXPECT_EQ(core.config().additionalHosts.size(), 2u) << bad;
  }

  // Hosts end up in SDP candidate lines: only IP literals are taken.
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("POST", "/v3/config/ice",
                 R"({"additionalHosts":["2001:db8::1","192.0.2.7\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host",)"
                 R"("example.com","192.0.2.300"," 192.0.2.8","198.51.100.1"]})")
                .status,
            200);
  // Four of six are refused: the address with a line break and SDP text after it, the host name,
  // the octet 300 and the address with a leading space.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "relay: 4 zusaetzliche Adresse(n) ohne IP-Format verworfen\n");
  EXPECT_EQ(core.config().additionalHosts, (std::vector<std::string>{"2001:db8::1", "198.51.100.1"}));

  // A lone string is a list of one; a missing key empties its list.
  EXPECT_EQ(call("POST", "/v3/config/ice", R"({"additionalHosts":"203.0.113.9"})").status, 200);
  cfg = core.config();
  EXPECT_EQ(cfg.additionalHosts, (std::vector<std::string>{"203.0.113.9"}));
  // This request had no iceServers key, so the two servers set earlier are gone.
  EXPECT_TRUE(cfg.iceServers.empty());
  EXPECT_EQ(call("POST", "/v3/config/ice", "{}").status, 200);
  EXPECT_TRUE(core.config().additionalHosts.empty());
}

// Takes three sessions through their ends: one connection fails, one viewer is kicked and one
// leaves through WHEP. Each step is checked through the HTTP answers.
TEST_F(Api, SessionsListKickAndNeedFlags) {
  addSession("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Mozilla/5.0", "name=Kim", true, false);
  auto dead = addSession("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "x", "", true, true);
  // The two bytes in this user agent are not valid UTF-8, and the list below must still come out
  // as valid JSON.
  auto kept = addSession("cccccccccccccccccccccccccccccccc", "Bad \xff\xfe UA", "", false, false);
  kept->candidate = "host/udp/192.0.2.7/50000";

  // The first viewer needs H264 and the second AV1. The tracks still lack AV1, because no such
  // stream has come in.
  EXPECT_EQ(call("GET", "/v3/paths/get/live").body,
            R"({"bytesReceived":0,"name":"live","needAV1":true,"needH264":true,"ready":false,"tracks":["H264","Opus"]})");
  dead->dead = true;  // failed sessions are pruned by the next query
  // The AV1 viewer was the failed one, so needAV1 falls back to false while the first viewer keeps
  // needH264 true.
  EXPECT_EQ(call("GET", "/v3/paths/get/live").body,
            R"({"bytesReceived":0,"name":"live","needAV1":false,"needH264":true,"ready":false,"tracks":["H264","Opus"]})");
  HttpResp list = call("GET", "/v3/webrtcsessions/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"({"itemCount":2,"items":[{"bytesSent":1234,"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","path":"live",)"
            R"("query":"name=Kim","remoteCandidate":"","state":"read","userAgent":"Mozilla/5.0"},)"
            R"({"bytesSent":1234,"id":"cccccccccccccccccccccccccccccccc","path":"live","query":"",)"
            R"("remoteCandidate":"host/udp/192.0.2.7/50000","state":"read","userAgent":"Bad )"
            "\xef\xbf\xbd\xef\xbf\xbd"  // each invalid byte becomes U+FFFD
            R"( UA"}],"pageCount":1})");

  HttpResp kick = call("POST", "/v3/webrtcsessions/kick/cccccccccccccccccccccccccccccccc");
  EXPECT_EQ(kick.status, 200);
  EXPECT_EQ(kick.body, "{}");
  // A kick has to close the connection as well as take the session off the list.
  EXPECT_TRUE(kept->closed);
  // The id is gone after the first kick, so a repeat finds nothing.
  EXPECT_EQ(call("POST", "/v3/webrtcsessions/kick/cccccccccccccccccccccccccccccccc").status, 404);
  EXPECT_EQ(call("POST", "/v3/webrtcsessions/kick/aaaa").status, 404);  // ids match whole
  // Of three sessions one was pruned and one kicked; the failed kick with a shortened id left the
  // last one alone.
  EXPECT_EQ(core.listSessions().size(), 1u);

  // WHEP DELETE ends a session as well.
  HttpResp del = callWhep("DELETE", "/live/whep/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "ok");
  EXPECT_EQ(del.contentType, "text/plain");
  // The control list is empty after a DELETE on the WHEP side, since both endpoints work on the
  // same core.
  EXPECT_EQ(call("GET", "/v3/webrtcsessions/list").body, R"({"itemCount":0,"items":[],"pageCount":1})");
}

// Checks which answer each method and path gets before any session exists. A trailing slash after
// the endpoint counts as no id: POST is then treated as a new offer, while DELETE gets 405 and
// only a DELETE with an id can get 404 for an unknown session.
TEST_F(Api, WhepRoutes) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* contentType;
    const char* body;
  } cases[] = {
      // A body that is not a usable offer is refused.
      {"POST", "/live/whep", 400, "text/plain", "invalid offer"},
      {"POST", "/live/whep/", 400, "text/plain", "invalid offer"},
      {"POST", "/whep", 400, "text/plain", "invalid offer"},
      {"POST", "/live/whep/abc", 405, "application/json", ""},
      {"GET", "/live/whep", 405, "application/json", ""},
      {"PATCH", "/live/whep/abc", 405, "application/json", ""},
      {"DELETE", "/live/whep/", 405, "application/json", ""},
      {"DELETE", "/live/whep/unknown", 404, "text/plain", ""},
      {"OPTIONS", "/live/whep", 204, "application/json", ""},
      {"post", "/live/whep", 405, "application/json", ""},
      {"GET", "/foo", 404, "application/json", ""},
      {"POST", "/live/whe", 404, "application/json", ""},
      {"POST", "/live/", 404, "application/json", ""},
  };
  for (const Case& c : cases) {
    // The same body goes with each row, but it matters only where a POST reaches the offer check:
    // one version line with no media is no usable offer.
    HttpResp r = callWhep(c.method, c.path, "v=0\r\n");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.contentType, c.contentType) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    // None of these answers, not even the 204 for OPTIONS, sets extra headers in the handler.
    EXPECT_TRUE(r.headers.empty());
  }
}
