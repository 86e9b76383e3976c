/*
 * Tests the viewer routes by calling handlePlayerRequest directly with hand-made requests, without
 * starting the viewer server. The fixture gives each test its own folders, settings and an empty
 * page cache; tests write a settings file and then look at the answer. The proxy test also runs
 * FakeRelay, a real HTTP server on the relay's port, and compares what arrived there with what the
 * viewer got back. The limiters of the routes live as long as the process, so the flood test uses
 * addresses of its own. The text helpers and ReportLimiter are tested without the fixture.
 */
#include "streaming/viewer/viewerroutes.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "net/httpserver.h"
#include "streaming/relaycontrol.h"

namespace vxshell {

namespace {

using json = nlohmann::json;
using vxsrv::Request;
using vxsrv::Response;

// The default peer is not a loopback address, so the proxy treats the request as one from an
// outside viewer.
Request request(const std::string& method, const std::string& path, const std::string& query = "",
                const std::string& peer = "192.0.2.10") {
  Request r;
  r.method = method;
  r.path = path;
  r.query = query;
  r.peer = peer;
  return r;
}

class ViewerRoutes : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"viewer-routes"};
  // appDir, the page cache and the settings state are globals that outlive a test. Without the
  // resets, a page or setting of an earlier test could show up in the next one.
  void SetUp() override {
    appDir = joinPath(folders.root, "ui");
    std::filesystem::create_directories(std::filesystem::path(toWide(appDir)));
    resetPlayerPageCache();
    resetSettingsStateForTests();
  }
  // Writes the given object as the whole settings file, so a key that is left out falls back to
  // its default.
  void store(const json& settings) { ASSERT_TRUE(writeFile(settingsPath(), settings.dump())); }
};

// Compares whole answers, headers included, so an extra header fails too. The 404 rows show that
// methods match exactly: HEAD, lower-case "get" and a GET of a report route all miss. The two
// reports have empty bodies and are still answered with 204.
TEST_F(ViewerRoutes, RouteTableAnswers) {
  store({{"groupMemberId", "0a1b2c3d4e5f"}});
  const std::string missing = "<!doctype html><meta charset=utf-8>Player nicht gefunden.";
  struct Case {
    Request req;
    uint32_t status;
    std::string body;
    std::map<std::string, std::string> headers;
    bool sse;
  } cases[] = {
      {request("GET", "/"), 200, missing, {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}}, false},
      {request("GET", "/index.html", "x=1"), 200, missing,
       {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}}, false},
      {request("GET", "/instanz"), 200, R"({"group":null,"id":"0a1b2c3d4e5f","varnix":true})",
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}}, false},
      {request("GET", "/switch-events"), 200, "", {}, true},
      {request("POST", "/qos"), 204, "", {}, false},
      {request("POST", "/freeze-log"), 204, "", {}, false},
      {request("HEAD", "/"), 404, "not found", {}, false},
      {request("get", "/cfg"), 404, "not found", {}, false},
      {request("GET", "/freeze-log"), 404, "not found", {}, false},
      {request("GET", "/whepx"), 404, "not found", {}, false},
      {request("GET", "/nothing"), 404, "not found", {}, false},
  };
  for (const Case& c : cases) {
    Response r = handlePlayerRequest(c.req);
    SCOPED_TRACE(c.req.method + " " + c.req.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.sse, c.sse);
  }
}

// The first request finds no file and must not cache that result, or "eins" would never appear.
// After "eins" was served, the rewritten file is ignored, and both page paths share the one cache.
TEST_F(ViewerRoutes, PlayerPageIsReadOnceItHasContent) {
  EXPECT_NE(handlePlayerRequest(request("GET", "/")).body.find("Player nicht gefunden."), std::string::npos);
  const std::string page = joinPath(appDir, "player.html");
  ASSERT_TRUE(writeFile(page, "<p>eins</p>"));
  EXPECT_EQ(handlePlayerRequest(request("GET", "/")).body, "<p>eins</p>");
  ASSERT_TRUE(writeFile(page, "<p>zwei</p>"));
  EXPECT_EQ(handlePlayerRequest(request("GET", "/index.html")).body, "<p>eins</p>");
}

// Bodies are compared as text, which works because the JSON library writes object keys in sorted
// order. The cases cover the default buffer of 120, -5 raised to 0, a scheme added to a bare host
// and an existing "turns:" kept. The second case has force and a URL but TURN is not enabled, so
// forceRelay stays false.
TEST_F(ViewerRoutes, ViewerConfiguration) {
  const std::string stun =
      R"([{"urls":"stun:stun.l.google.com:19302"},{"urls":"stun:stun.cloudflare.com:3478"})";
  struct Case {
    json settings;
    std::string body;
  } cases[] = {
      {json::object(), R"({"buffer":120,"forceRelay":false,"iceServers":)" + stun + "]}"},
      {{{"streamBufferMs", -5}, {"streamTurnForce", true}, {"streamTurnUrl", "turn.example.net:3478"}},
       R"({"buffer":0,"forceRelay":false,"iceServers":)" + stun + "]}"},
      {{{"streamTurnEnabled", true}, {"streamTurnUrl", "turn.example.net:3478"}, {"streamTurnUser", "u"},
        {"streamTurnPass", "p"}, {"streamTurnForce", true}, {"streamBufferMs", 300}},
       R"({"buffer":300,"forceRelay":true,"iceServers":)" + stun +
           R"(,{"credential":"p","urls":"turn:turn.example.net:3478","username":"u"}]})"},
      {{{"streamTurnEnabled", true}, {"streamTurnUrl", "turns:t.example.net"}, {"streamTurnUser", "u"},
        {"streamTurnPass", "p"}},
       R"({"buffer":120,"forceRelay":false,"iceServers":)" + stun +
           R"(,{"credential":"p","urls":"turns:t.example.net","username":"u"}]})"},
      // No login of the user's and none from the build: no TURN entry.
      {{{"streamTurnEnabled", true}, {"streamTurnUrl", "t.example.net"}, {"streamTurnForce", true}},
       R"({"buffer":120,"forceRelay":false,"iceServers":)" + stun + "]}"},
  };
  for (const Case& c : cases) {
    store(c.settings);
    Response r = handlePlayerRequest(request("GET", "/cfg"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body) << c.settings.dump();
  }
}

TEST_F(ViewerRoutes, FreezeReportsReachTheLogCleanAndLimited) {
  // This address appears in no other test, so its bucket starts with all ten tokens.
  Request r = request("POST", "/freeze-log", "", "198.51.100.7");
  r.body = R"({"kind":"video\r\n2026 stop: Stream beendet","reason":"stall\u0007","ms":1500})";
  EXPECT_EQ(handlePlayerRequest(r).status, 204u);
  // A body that is not JSON is still answered with 204, so the player cannot tell whether a line
  // was written.
  r.body = "not json";
  EXPECT_EQ(handlePlayerRequest(r).status, 204u);
  // A kind that is too long, no reason, and an ms of the wrong type: the line expected below has
  // 64 characters of kind, an empty reason and ms=0.
  r.body = R"({"kind":)" + json(std::string(500, 'k')).dump() + R"(,"ms":"x"})";
  EXPECT_EQ(handlePlayerRequest(r).status, 204u);
  std::string log = folders.log();
  // The CR and LF inside kind are gone, which joins "video" and "2026" into one word; the bell
  // character after "stall" is dropped as well.
  EXPECT_NE(log.find("freeze-client: kind=video2026 stop: Stream beendet reason=stall ms=1500 von=198.51.100.7"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("freeze-client: kind=" + std::string(64, 'k') + " reason= ms=0 von=198.51.100.7"),
            std::string::npos);
  // Had the line break survived, the rest of kind could have passed for a log line of its own.
  EXPECT_EQ(log.find("\nstop: Stream beendet"), std::string::npos);

  // A flood from one address is cut off; another address still gets through.
  int refused = 0;
  // Three of the ten tokens are spent above, so 7 of these 50 pass and 43 are refused. The bound
  // of 40 leaves room for three tokens refilled at one every 2 seconds while the loop runs.
  for (int i = 0; i < 50; ++i) refused += handlePlayerRequest(r).status == 429;
  EXPECT_GE(refused, 40);
  EXPECT_EQ(handlePlayerRequest(request("POST", "/freeze-log", "", "198.51.100.8")).status, 204u);
  Request qos = request("POST", "/qos", "", "198.51.100.9");
  // The counter runs on from the freeze reports. Loss reports have a limiter of their own with a
  // burst of 10, so about 40 more are refused, some 83 in all.
  for (int i = 0; i < 50; ++i) refused += handlePlayerRequest(qos).status == 429;
  EXPECT_GE(refused, 80);
}

TEST(ReportLimiter, RefillsAndBoundsItsTable) {
  ReportLimiter limiter(2, 1000);
  EXPECT_TRUE(limiter.allow("a", 0));
  EXPECT_TRUE(limiter.allow("a", 0));
  EXPECT_FALSE(limiter.allow("a", 10));
  // From 0.01 tokens at 10, another 1000 ms bring the bucket to 1.01, just enough for one more
  // call.
  EXPECT_TRUE(limiter.allow("a", 1010));
  // Many addresses: memory stays bounded; the newcomers share one bucket.
  int allowed = 0;
  // "a" was last used at 1010, too recently to be dropped at 2000, so 4095 newcomers fill the
  // table. The rest share one bucket of 2 tokens, which makes 4097 allowed calls out of 10000.
  for (int i = 0; i < 10000; ++i) allowed += limiter.allow("x" + std::to_string(i), 2000);
  EXPECT_LT(allowed, 10000);
}

TEST(LogSafeText, StripsControlsAndCutsOnCharacters) {
  // The literal is split after \x7f because a hex escape would otherwise take in the following
  // "d". Only the escape byte itself goes; the printable "[31m" behind it stays.
  EXPECT_EQ(logSafeText("a\r\nb\tc\x7f" "d\x1b[31m", 64), "abcd[31m");
  // The limit counts bytes: the third byte is the first half of the second character, so the cut
  // falls back to 2 bytes and the text stays valid UTF-8.
  EXPECT_EQ(logSafeText("\xC3\xA4\xC3\xB6", 3), "\xC3\xA4");
  EXPECT_EQ(logSafeText("abc", 3), "abc");
}

// The relay's WHEP endpoint as the proxy meets it: records each request and
// answers as the relay does.
class FakeRelay {
 public:
  struct Seen {
    std::string method, target, contentType, userAgent, body;
    bool origin;
  };
  bool start() {
    vxnet::HttpServerPolicy policy;
    // Runs on the server's threads while the test reads from its own, hence the mutex around seen.
    policy.serve = [this](vxnet::HttpRequest& req, const vxnet::SockAddr&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The target is put together again from path and query, so that a test can compare it as
        // one string.
        seen.push_back({req.method, req.path + (req.query.empty() ? "" : "?" + req.query),
                        req.headers["content-type"], req.headers["user-agent"], req.body,
                        req.headers.count("origin") != 0});
      }
      std::vector<vxnet::HttpHeader> headers;
      int status = 204;
      std::string body;
      if (req.method == "POST") {
        // A POST gets a created session with an absolute Location on the loopback address; every
        // other method gets an empty 204.
        status = 201;
        headers = {{"Content-Type", "application/sdp"},
                   {"Location", "http://127.0.0.1:8889/live/whep/sess-1"},
                   {"ETag", "\"e1\""},
                   {"Content-Length", "5"},
                   {"Connection", "close"}};
        body = "v=0\r\n";
      } else {
        headers = {{"Content-Length", "0"}, {"Connection", "close"}};
      }
      vxnet::HttpAnswer a;
      a.bytes = vxnet::writeResponse(status, "OK", headers, body);
      return a;
    };
    policy.statusAnswer = [](int status) { return *vxnet::writeResponse(status, "E", {}, ""); };
    return server.start(vxnet::SockAddr::loopbackV4(8889), std::move(policy), vxnet::HttpServerLimits{{65536, 100, 1 << 20, 8192}});
  }
  // Returns a copy taken under the lock, or an empty record when nothing has arrived yet.
  Seen last() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.empty() ? Seen{} : seen.back();
  }
  // Tests compare this before and after a call to prove that a refused request never reached the
  // relay.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  vxnet::HttpServer server;

 private:
  std::mutex mutex;
  std::vector<Seen> seen;
};

// The steps build on each other: first no relay, then a relay without admission control, then with
// it, and last a banned address. The same offer is used throughout, so a different answer comes
// from the changed state and not from the request.
TEST_F(ViewerRoutes, WhepProxyForwardsToTheRelay) {
  Request offer = request("POST", "/whep", "vid=v1&name=Anna%20B");
  // The names are in lower case, as the server delivers them; the proxy looks them up in exactly
  // that form.
  offer.headers = {{"content-type", "application/sdp"}, {"user-agent", "Mozilla/5.0 Test"},
                   {"origin", "http://192.0.2.1:8787"}};
  offer.body = "v=0 offer";
  // Nothing listens on the relay's port yet.
  Response down = handlePlayerRequest(offer);
  EXPECT_EQ(down.status, 502u);
  EXPECT_EQ(down.body, "mediamtx nicht erreichbar");

  FakeRelay relay;
  ASSERT_TRUE(relay.start()) << "port 8889 is taken";
  Response r = handlePlayerRequest(offer);
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body, "v=0\r\n");
  // The relay's Content-Length and Connection are missing here on purpose: the viewer server
  // writes its own, and passing these on would send both twice.
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                           {"Content-Type", "application/sdp"}, {"ETag", "\"e1\""}, {"Location", "/whep/sess-1"}}));
  FakeRelay::Seen s = relay.last();
  EXPECT_EQ(s.method, "POST");
  // The vid is for the shell alone and is dropped; the name goes on still percent-encoded.
  EXPECT_EQ(s.target, "/live/whep?name=Anna%20B");
  EXPECT_EQ(s.contentType, "application/sdp");
  EXPECT_EQ(s.userAgent, "Mozilla/5.0 Test");
  EXPECT_EQ(s.body, "v=0 offer");
  EXPECT_FALSE(s.origin);  // the relay refuses requests of web pages

  struct Case {
    Request req;
    std::string target;
  } cases[] = {
      {request("POST", "/whep", "name=" + std::string(100, 'n')), "/live/whep?name=" + std::string(72, 'n')},
      {request("POST", "/whep", "name=a\"b"), "/live/whep"},  // not query text: left out
      {request("PATCH", "/whep/sess-1", "name=x"), "/live/whep/sess-1"},
      {request("POST", "/whep/sess-1", "name=x"), "/live/whep/sess-1"},
      {request("DELETE", "/whep/sess-1"), "/live/whep/sess-1"},
      {request("DELETE", "/whep/"), "/live/whep/"},
  };
  // A name of 100 characters is cut to 72, and the name is added only for "/whep" itself: below it
  // the query is dropped whatever the method, as the PATCH and POST rows show.
  for (const Case& c : cases) {
    handlePlayerRequest(c.req);
    EXPECT_EQ(relay.last().target, c.target) << c.req.method << " " << c.req.path << "?" << c.req.query;
  }

  // Below "/whep/" only a session id is passed on.
  std::size_t sent = relay.count();
  // The paths try to climb out with "..", add a second segment and hide the dots in percent
  // escapes. The unchanged count shows that the 404 came from the proxy and not from the relay.
  for (const char* path : {"/whep/../../v3/config/global/get", "/whep/a/b", "/whep/%2e%2e"})
    EXPECT_EQ(handlePlayerRequest(request("GET", path)).status, 404u) << path;
  EXPECT_EQ(relay.count(), sent);

  // With admission control on, an outside offer without the doorman's
  // signature is refused; the shell's own programs on this machine (no
  // Origin) are not asked, a page in a browser here is.
  store({{"streamDoorman", true}});
  std::size_t before = relay.count();
  Response refused = handlePlayerRequest(offer);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "unauthorized");
  EXPECT_EQ(relay.count(), before);
  for (const char* local : {"127.0.0.1", "::1", ""}) {
    // The same unsigned offer is sent twice from each local address, first with its Origin and
    // then without, so the header alone decides between 401 and 201.
    Request mine = offer;
    mine.peer = local;
    EXPECT_EQ(handlePlayerRequest(mine).status, 401u) << local;
    mine.headers.erase("origin");
    EXPECT_EQ(handlePlayerRequest(mine).status, 201u) << local;
  }
  // The doorman is still on and this peer is an outside one, yet DELETE passes, because only
  // offers need admission.
  EXPECT_EQ(handlePlayerRequest(request("DELETE", "/whep/sess-1")).status, 204u);

  // A kicked and banned address offers no more; it may still end a session.
  store({{"streamDoorman", false}});
  // The ban is put on an address used nowhere else, so the offer from the default peer at the end
  // can show that others are not affected.
  blockViewerIp("192.0.2.66");
  Request banned = offer;
  banned.peer = "192.0.2.66";
  before = relay.count();
  Response blocked = handlePlayerRequest(banned);
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.body, "blocked");
  EXPECT_EQ(relay.count(), before);
  EXPECT_EQ(handlePlayerRequest(request("DELETE", "/whep/sess-1", "", "192.0.2.66")).status, 204u);
  EXPECT_EQ(handlePlayerRequest(offer).status, 201u);
  relay.server.stop();
}

// Values come back still percent-encoded, and a missing key gives the same empty string as a key
// without a value.
TEST(ViewerText, QueryParameters) {
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"its=1&ts=2", "ts", ""},  // the first match is not at a boundary
      {"ts=2&sig=ab", "ts", "2"},
      {"vid=1&ts=3", "ts", "3"},
      {"ts=", "ts", ""},
      {"", "ts", ""},
      {"name=A%20B&x", "name", "A%20B"},
  };
  for (const Case& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(queryParam(r, c.key), c.value) << c.query;
  }
}

// The samples contain each other's words: Edge also names Chrome and Safari, the iPhone names Mac
// OS X, and Android names Linux, so the more specific name has to win. An unknown agent becomes
// "Browser", while an empty one stays empty. The bytes C2 B7 are the middle dot in UTF-8.
TEST(ViewerText, UserAgentsAndCandidates) {
  struct Ua {
    const char* ua;
    const char* label;
  } uas[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Edge \xC2\xB7 Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1 Mobile/15E148 Safari/604.1",
       "Safari \xC2\xB7 iOS"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox \xC2\xB7 Linux"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/120.0 Mobile Safari/537.36", "Chrome \xC2\xB7 Android"},
      {"curl/8.5.0", "Browser"},
      {"", ""},
  };
  for (const Ua& u : uas) EXPECT_EQ(describeUserAgent(u.ua), u.label) << u.ua;

  // Covers both notations, fields split by slashes and the candidate line of SDP. In the latter
  // the large priority number must not be taken for an address, and neither must "1.2.3", which
  // has only three parts.
  struct Cand {
    const char* text;
    const char* address;
  } cands[] = {
      {"host/udp/192.168.1.20/54321", "192.168.1.20"},
      {"host/udp/2001:db8::7/54321", "2001:db8::7"},
      {"srflx/udp//1", ""},
      {"candidate:1 1 udp 2122260223 10.0.0.5 9 typ host", "10.0.0.5"},
      {"no address here 1.2.3", ""},
      {"", ""},
  };
  for (const Cand& c : cands) EXPECT_EQ(candidateAddress(c.text), c.address) << c.text;
}

}  // namespace

}  // namespace vxshell
