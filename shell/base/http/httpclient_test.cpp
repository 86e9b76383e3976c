// The HTTP client against tools/httpstub/httpstub.py, which a CTest fixture
// starts; VARNIX_HTTPSTUB_STATE names the file with the stub's ports.
#include "base/http/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vxshell {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Ports as read from the state file. A 0 means that the file gave no usable number for that
// server: the tests fail on a missing http or https port, but skip the IPv6 test when http6 is 0.
struct StubPorts {
  int http = 0;
  int https = 0;
  int http6 = 0;
  int closed = 0;
};

// The file is read on the first call and the result kept for the whole process, so a stub
// restarted on other ports would not be noticed. A function-local static is initialised exactly
// once even if several threads arrive together.
const StubPorts& stub() {
  static const StubPorts ports = [] {
    StubPorts p;
    const char* state = std::getenv("VARNIX_HTTPSTUB_STATE");
    if (!state) return p;
    // A file that cannot be opened makes the loop below run zero times. All ports then stay 0, and
    // SetUp turns that into a failure.
    std::ifstream in(state);
    std::map<std::string, int> values;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      // "http=8080" is stored as key "http" with value 8080. Lines without "=" are skipped, text
      // that is no number counts as 0, and of a repeated key the last line wins.
      if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    // operator[] creates an absent key with value 0, so a port missing from the file needs no
    // check of its own.
    p.http = values["http"];
    p.https = values["https"];
    p.http6 = values["http6"];
    p.closed = values["closed"];
    return p;
  }();
  return ports;
}

// Fixture for the tests that need a live server; the plain TEST cases above them run without one.
// SetUp runs before every TEST_F, and both a skip and a fatal failure there keep the test body
// from running.
class HttpStub : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CTest fixture of httpclient_tests.cmake starts the stub and names its
    // state file; a run without it has no server to talk to.
    if (!std::getenv("VARNIX_HTTPSTUB_STATE")) GTEST_SKIP() << "VARNIX_HTTPSTUB_STATE not set: no stub server";
    // A state file that is named but yields no http port is a failure and not a skip, so a fixture
    // that broke does not pass unnoticed.
    ASSERT_NE(stub().http, 0) << "the stub server named by VARNIX_HTTPSTUB_STATE is not running";
  }
  // The host is written as an address on purpose of comparison: CredentialsStayWithTheirOrigin
  // reaches the same server as "localhost" and relies on the two names being different origins.
  static std::string base() { return "http://127.0.0.1:" + std::to_string(stub().http); }
  static int port() { return stub().http; }

  // Connections the stub accepted so far (this query's own included).
  static int connections() {
    // This goes through the client under test and opens a connection itself, so two queries in a
    // row differ by one. An answer that is not a JSON object gives -1, which callers must rule out
    // before comparing counts.
    const HttpResult r = httpGet(base() + "/connections", "", 5000);
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("connections", -1) : -1;
  }
};

// With exceptions switched off, malformed text gives a discarded value instead of throwing.
// headerValues and the thread test check is_object() to recognise it.
json parseEcho(const std::string& body) { return json::parse(body, nullptr, false); }

// All values of a request header that the stub saw (names compared without case).
std::vector<std::string> headerValues(const json& echo, const std::string& name) {
  // An empty result means either that the header was not sent or that the echo was unusable. A
  // test that expects a header to be absent therefore has to establish first that the exchange
  // worked, as by its status.
  std::vector<std::string> out;
  if (!echo.is_object() || !echo.contains("headers")) return out;
  // std::tolower is undefined for negative values, and char may be signed; hence the detour over
  // unsigned char.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The echo lists headers as name and value pairs in an array, so a header sent twice shows up
  // twice. Comparing with a one-element vector thus also proves that it was sent exactly once.
  for (const auto& h : echo["headers"]) {
    if (lower(h[0].get<std::string>()) == lower(name)) out.push_back(h[1].get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------- portable parts

TEST(UrlEncode, EncodesEverythingButUnreservedCharacters) {
  // Encoding works byte by byte: "ä" is the two bytes C3 A4 in UTF-8 and becomes "%C3%A4". The
  // case with a NUL passes its length of 3, because a string built from the bare literal would end
  // after "a".
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b&/\xC3\xA4~", "a%20b%26%2F%C3%A4~"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+=?#%", "%2B%3D%3F%23%25"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEncode(c.in), c.out) << c.in;
}

// The table fixes the normal form that the rest of the client builds on: a missing or empty port
// becomes 80 or 443 by scheme, the fragment is dropped, the path starts with "/", and the host
// keeps its case. IPv6 hosts lose their brackets here; curlUrl puts them back when it finds a
// colon in the host.
TEST(SplitHttpUrl, SplitsSchemeHostPortAndPath) {
  const struct {
    const char* url;
    bool https;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://example.org", false, "example.org", 80, "/"},
      {"https://example.org/a/b?c=d&e", true, "example.org", 443, "/a/b?c=d&e"},
      {"HTTPS://Example.org:8443/x#fragment", true, "Example.org", 8443, "/x"},
      {"http://host?q=1", false, "host", 80, "/?q=1"},
      {"http://host:/x", false, "host", 80, "/x"},
      {"http://127.0.0.1:9997/v3/paths/get/live", false, "127.0.0.1", 9997, "/v3/paths/get/live"},
      {"http://[::1]:8080/p", false, "::1", 8080, "/p"},
      {"https://[2001:db8::7]/", true, "2001:db8::7", 443, "/"},
  };
  for (const auto& c : cases) {
    UrlParts p;
    ASSERT_TRUE(splitHttpUrl(c.url, p)) << c.url;
    EXPECT_EQ(p.https, c.https) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.pathAndQuery, c.path) << c.url;
  }
}

// The ports 0 and 65536 lie just outside the valid range 1 to 65535. Blanks and line breaks must
// be refused because the path is copied into the request line, where they would end the target or
// start a header of their own.
TEST(SplitHttpUrl, RefusesWhatCannotBeSplit) {
  const std::string refused[] = {
      "example.org/x", "ftp://example.org/", "file:///etc/passwd", "http://", "http://:80/",
      "http://h:0/", "http://h:65536/", "http://h:8x/", "http://[::1/", "http://[zz::1]/",
      "http://[::1]x/", "http://user:pw@h/", "http://h/a b", "http://h/a\r\nX-Injected: 1",
      "http://ho st/", "http://h\\x/",
  };
  for (const auto& url : refused) {
    UrlParts p;
    EXPECT_FALSE(splitHttpUrl(url, p)) << url;
  }
}

// Both limits are inclusive, and the query counts towards the path: "/" plus 4090 letters plus
// "?q=1" is 1 + 4090 + 4 = 4095 characters and passes, one letter more makes 4096 and fails.
TEST(SplitHttpUrl, LimitsHostAndPathLengthInCharacters) {
  UrlParts p;
  EXPECT_TRUE(splitHttpUrl("http://" + std::string(255, 'a') + "/", p));
  EXPECT_FALSE(splitHttpUrl("http://" + std::string(256, 'a') + "/", p));
  // 255 letters "ä" are 510 bytes but 255 characters.
  std::string umlauts;
  // The fill constructor of std::string repeats a single char, so a two-byte letter has to be
  // appended in a loop.
  for (int i = 0; i < 255; ++i) umlauts += "\xC3\xA4";
  EXPECT_TRUE(splitHttpUrl("http://" + umlauts + "/", p));
  EXPECT_FALSE(splitHttpUrl("http://" + umlauts + "\xC3\xA4/", p));
  EXPECT_TRUE(splitHttpUrl("http://h/" + std::string(4090, 'p') + "?q=1", p));  // 4095
  EXPECT_FALSE(splitHttpUrl("http://h/" + std::string(4091, 'p') + "?q=1", p));
}

// The base path is "/a/b?x=1". A relative "c/d" replaces what follows the last slash and gives
// "/a/c/d", while "?z=3" keeps "/a/b" and swaps the query. The port 8443 is carried over unless
// the location names its own host, as "//cdn.example/i.png" does; that one takes just the scheme.
TEST(HttpClientRules, LocationIsReadAgainstTheRequestUrl) {
  UrlParts base;
  ASSERT_TRUE(splitHttpUrl("https://h.example:8443/a/b?x=1", base));
  const struct {
    const char* location;
    const char* url;
  } cases[] = {
      {"http://other/p", "http://other/p"},
      {"//cdn.example/i.png", "https://cdn.example/i.png"},
      {"/root?y=2", "https://h.example:8443/root?y=2"},
      {"c/d", "https://h.example:8443/a/c/d"},
      {"?z=3", "https://h.example:8443/a/b?z=3"},
      {"  /trimmed ", "https://h.example:8443/trimmed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveLocation(base, c.location), c.url) << c.location;
  UrlParts v6;
  ASSERT_TRUE(splitHttpUrl("http://[::1]:8080/x", v6));
  EXPECT_EQ(resolveLocation(v6, "/y"), "http://[::1]:8080/y");
}

// https peers with a trusted certificate cannot be had here, so the hop is
// played by a script; plain-http redirects run against the stub below.
TEST(HttpClientRules, RedirectsNeverLeaveTlsForPlainHttp) {
  struct Step {
    int status;
    std::string location;
  };
  const struct {
    std::string start;
    std::vector<Step> steps;
    int status;  // of the result
    std::vector<std::string> visited;
  } cases[] = {
      {"https://a/1", {{302, "http://a/2"}}, 302, {"https://a:443/1"}},
      {"http://a/1", {{302, "https://a/2"}, {301, "http://a/3"}}, 301, {"http://a:80/1", "https://a:443/2"}},
      {"https://a/1", {{307, "https://b/2"}, {200, ""}}, 200, {"https://a:443/1", "https://b:443/2"}},
      {"http://a/1", {{302, "ftp://a/2"}}, 302, {"http://a:80/1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    std::size_t step = 0;
    const HttpResult r = followRedirects(c.start, false, "", {}, 1000, [&](const HttpHopRequest& req, HttpHop& answer) {
      visited.push_back(std::string(req.url->https ? "https://" : "http://") + req.url->host + ":" +
                        std::to_string(req.url->port) + req.url->pathAndQuery);
      // Past the end of the script the answer is left as it came in. The extra URL is already in
      // visited by then, so a redirect that was wrongly followed shows in the comparison below.
      if (step < c.steps.size()) {
        answer.status = c.steps[step].status;
        answer.location = c.steps[step].location;
        answer.body = "hop" + std::to_string(step);
        ++step;
      }
    });
    EXPECT_EQ(r.status, c.status) << c.start;
    // Every step has a body of its own, so "hop1" after two steps proves that the result is the
    // last answer and not one from an earlier hop.
    EXPECT_EQ(r.body, "hop" + std::to_string(step - 1)) << c.start;
    EXPECT_EQ(visited, c.visited) << c.start;
  }
}

TEST(HttpClientRules, ExtraHeaderLinesCannotSmuggleHeaders) {
  std::vector<std::string> lines;
  ASSERT_TRUE(splitHeaderLines("Authorization: Bearer k\r\nX-A: 1\r\n", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"Authorization: Bearer k", "X-A: 1"}));
  // lines still holds the two entries of the first call, so this also checks that the output is
  // emptied and not appended to.
  ASSERT_TRUE(splitHeaderLines("", lines));
  EXPECT_TRUE(lines.empty());
  // CR LF together is the one accepted separator. A lone LF or CR fails the whole string, because
  // a lenient server could read what follows as a further header.
  EXPECT_FALSE(splitHeaderLines("X-A: 1\nX-B: 2\r\n", lines));
  EXPECT_FALSE(splitHeaderLines("X-A: 1\rX-B: 2\r\n", lines));
  EXPECT_FALSE(splitHeaderLines("no colon\r\n", lines));
  EXPECT_FALSE(splitHeaderLines(": value\r\n", lines));
}

// ---------------------------------------------------------------- against the stub

TEST_F(HttpStub, GetReturnsStatusAndBodyAsSent) {
  // The body of /ok holds a NUL and the byte FF, 5 + 1 + 6 + 1 = 13 bytes, to show that nothing is
  // cut at a NUL or converted. The target of /redirect-abs is encoded because it travels as a
  // value inside a query.
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/ok", 200, std::string("hello\0varnix\xff", 13)},
      {"/nocontent", 204, ""},
      {"/missing", 404, "nothing here"},
      {"/redirect/3?to=/ok", 200, std::string("hello\0varnix\xff", 13)},
      {"/redirect/2?to=/ok&code=307", 200, std::string("hello\0varnix\xff", 13)},
      {"/redirect-abs?to=" + urlEncode(base() + "/missing"), 404, "nothing here"},
      {"/" + std::string(4094, 'p'), 404, "no such route"},  // the longest path that is sent
  };
  for (const auto& c : cases) {
    const HttpResult r = httpGet(base() + c.path, "", 5000);
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 60);
    EXPECT_EQ(r.body, c.body) << c.path.substr(0, 60);
  }
}

// Giving up on a chain of redirects yields status 0 and no body. This differs from a redirect that
// is refused for its target, where the redirect answer itself is returned.
TEST_F(HttpStub, EndlessRedirectsEndWithoutResponse) {
  const HttpResult r = httpGet(base() + "/loop", "", 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpStub, GetSendsExtraHeadersAndOwnUserAgent) {
  const HttpResult r = httpGet(base() + "/echo?x=1", "Authorization: Bearer k-123\r\nX-Varnix-Test: yes\r\n", 5000);
  ASSERT_EQ(r.status, 200);
  const json echo = parseEcho(r.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(headerValues(echo, "Authorization"), std::vector<std::string>{"Bearer k-123"});
  EXPECT_EQ(headerValues(echo, "X-Varnix-Test"), std::vector<std::string>{"yes"});
  EXPECT_EQ(headerValues(echo, "User-Agent"), std::vector<std::string>{"Varnix/1.0"});
}

TEST_F(HttpStub, PostJsonSendsWholeBodyAtOnce) {
  // libcurl asks large bodies to wait for "100 Continue" (here from 1 MB on);
  // the client never does, so small and large bodies go out at once.
  for (const std::size_t size : {std::size_t{5120}, std::size_t{2} << 20}) {
    // The opening part has 8 characters and the closing part 2, so a size of 5120 takes 5110
    // fillers and the body is exactly as long as the Content-Length checked below. The second size
    // is 2 MiB, above the threshold named above.
    std::string body = "{\"pad\":\"";
    body += std::string(size - body.size() - 2, 'x');
    body += "\"}";
    const auto start = Clock::now();
    const HttpResult r = httpPostJson(base() + "/echo", body, 5000);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_EQ(r.status, 200) << size;
    const json echo = parseEcho(r.body);
    EXPECT_EQ(echo["method"], "POST");
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing bodies of up to 2 MiB.
    EXPECT_TRUE(echo["body"] == body) << size;
    EXPECT_EQ(headerValues(echo, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(headerValues(echo, "Content-Length"), std::vector<std::string>{std::to_string(size)});
    EXPECT_TRUE(headerValues(echo, "Expect").empty()) << size;
    EXPECT_TRUE(headerValues(echo, "Transfer-Encoding").empty());
    EXPECT_EQ(headerValues(echo, "User-Agent"), std::vector<std::string>{"Varnix/1.0"});
    // A client that waited for "100 Continue" would stall here for a second.
    EXPECT_LT(elapsed.count(), 1000) << size << " bytes POST took " << elapsed.count() << " ms";
  }
}

TEST_F(HttpStub, PostJsonWithEmptyBodyAndAfterRedirects) {
  HttpResult r = httpPostJson(base() + "/echo", "", 5000);
  ASSERT_EQ(r.status, 200);
  json echo = parseEcho(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(headerValues(echo, "Content-Type"), std::vector<std::string>{"application/json"});
  // The loop accepts an empty POST with "Content-Length: 0" as well as one without the header, but
  // no other length.
  for (const auto& length : headerValues(echo, "Content-Length")) EXPECT_EQ(length, "0");

  // 301, 302 and 303 turn the POST into a GET without body; 307 and 308 repeat
  // it with its body.
  const struct {
    int code;
    std::string method, body;
  } cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"a\":1}"}, {308, "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    r = httpPostJson(base() + "/redirect/1?code=" + std::to_string(c.code), "{\"a\":1}", 5000);
    ASSERT_EQ(r.status, 200) << c.code;
    echo = parseEcho(r.body);
    EXPECT_EQ(echo["method"], c.method) << c.code;
    EXPECT_EQ(echo["body"], c.body) << c.code;
    // performHop adds the JSON type just for a POST, so it must vanish with the body. One handle
    // serves all hops of a call, which is why a hop that became a GET has to reset the method
    // explicitly.
    EXPECT_EQ(headerValues(echo, "Content-Type").size(), c.method == "POST" ? 1u : 0u) << c.code;
  }
}

TEST_F(HttpStub, CredentialsStayWithTheirOrigin) {
  const std::string auth = "Authorization: Bearer k-123\r\nX-Other: 1\r\n";
  // Same origin: the key goes along.
  HttpResult r = httpGet(base() + "/redirect/1", auth, 5000);
  ASSERT_EQ(r.status, 200);
  json echo = parseEcho(r.body);
  EXPECT_EQ(headerValues(echo, "Authorization"), std::vector<std::string>{"Bearer k-123"});
  // Another host name for the same server is another origin: the key stays behind.
  const std::string other = "http://localhost:" + std::to_string(port()) + "/echo";
  r = httpGet(base() + "/redirect-abs?to=" + urlEncode(other), auth, 5000);
  ASSERT_EQ(r.status, 200);
  echo = parseEcho(r.body);
  EXPECT_TRUE(headerValues(echo, "Authorization").empty());
  // Other extra headers do cross to the new origin; what is held back here is the Authorization
  // line.
  EXPECT_EQ(headerValues(echo, "X-Other"), std::vector<std::string>{"1"});
}

TEST_F(HttpStub, NoResponseGivesStatusZero) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(stub().closed);
  HttpResult r = httpGet(closed + "/ok", "", 3000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  r = httpPostJson(closed + "/echo", "{}", 3000);
  EXPECT_EQ(r.status, 0);
  const LocalHttpResponse l = localHttpRequest(stub().closed, "POST", "/whep", "application/sdp", "", "v=0");
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.body, "");
  EXPECT_TRUE(l.headers.empty());

  // A certificate that nobody vouches for ends the exchange before any answer.
  ASSERT_NE(stub().https, 0);
  r = httpGet("https://127.0.0.1:" + std::to_string(stub().https) + "/ok", "", 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpStub, UnusableRequestsNeverReachTheNetwork) {
  const std::string p = std::to_string(port());
  // This count and the one at the end frame the whole test, so no other request that reaches the
  // stub may be put between them.
  const int before = connections();
  ASSERT_GT(before, 0);
  const std::string urls[] = {
      "127.0.0.1:" + p + "/ok",  // no scheme
      "http://" + std::string(256, 'a') + "/ok",
      "http://127.0.0.1:" + p + "/" + std::string(4095, 'p'),
      "http://127.0.0.1:" + p + "/ok x",
      "ftp://127.0.0.1:" + p + "/ok",
  };
  for (const auto& url : urls) {
    const auto start = Clock::now();
    EXPECT_EQ(httpGet(url, "", 5000).status, 0) << url.substr(0, 60);
    EXPECT_EQ(httpPostJson(url, "{}", 5000).status, 0) << url.substr(0, 60);
    // A refusal needs no network and no name lookup, so it is far quicker than the 5000 ms
    // time-out; a URL that was tried after all may show up here even if it never reaches the stub.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << url.substr(0, 60);
  }
  EXPECT_EQ(httpGet(base() + "/echo", "X-A: 1\nX-Injected: 1\r\n", 5000).status, 0);

  // The last row guards against a port cut down to 16 bits: 8080 + 65536 = 73616 would become 8080
  // again and reach the stub.
  const struct {
    int port;
    std::string method, path, contentType, userAgent;
  } local[] = {
      {port(), "GET", "/echo x", "", ""},
      {port(), "GET", "/echo\r\nX-Injected: 1", "", ""},
      {port(), "GET", "echo", "", ""},
      {port(), "GE T", "/echo", "", ""},
      {port(), "POST", "/echo", "text/plain\r\nX-Injected: 1", ""},
      {port(), "POST", "/echo", "", "agent\r\nX-Injected: 1"},
      {0, "GET", "/echo", "", ""},
      {port() + 65536, "GET", "/echo", "", ""},
  };
  for (const auto& c : local) {
    const LocalHttpResponse r = localHttpRequest(c.port, c.method, c.path, c.contentType, c.userAgent, "");
    EXPECT_EQ(r.status, 0) << c.method << " " << c.path;
    EXPECT_TRUE(r.headers.empty());
  }
  // The closing query accounts for the one extra connection. If before was 40, the result must be
  // 41; a single request that slipped through would make it 42.
  EXPECT_EQ(connections(), before + 1);
}

TEST_F(HttpStub, LocalRequestKeepsTheFourHeadersOfTheAnswer) {
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  const LocalHttpResponse r = localHttpRequest(port(), "POST", "/whep", "application/sdp", "VarnixPreview", offer);
  ASSERT_EQ(r.status, 201);
  // The whole map is compared, so any further header let through would fail the test. Names come
  // out in the client's spelling, whatever case the server used.
  const std::map<std::string, std::string> expected = {
      {"Content-Type", "application/sdp"},
      {"ETag", "\"v1\""},  // sent as "etag"
      {"Link", "<stun:stun.example.org:3478>; rel=\"ice-server\""},  // the first of two
      {"Location", "/live/whep/sess-1"},
  };
  EXPECT_EQ(r.headers, expected);
  const json echo = parseEcho(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], offer);
  EXPECT_EQ(headerValues(echo, "User-Agent"), std::vector<std::string>{"VarnixPreview"});
  EXPECT_EQ(headerValues(echo, "Content-Type"), std::vector<std::string>{"application/sdp"});
  EXPECT_TRUE(headerValues(echo, "Expect").empty());

  const LocalHttpResponse plain = localHttpRequest(port(), "GET", "/plain", "", "", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain");
  EXPECT_TRUE(plain.headers.empty());

  // A value longer than 2047 characters is left out; the others stay. (Wine's
  // WinHTTP cuts header lines at 1460 bytes before the client sees them, so
  // there the cut value is what arrives.)
  const LocalHttpResponse longer = localHttpRequest(port(), "GET", "/longheader", "", "", "");
  EXPECT_EQ(longer.status, 200);
  EXPECT_EQ(longer.headers.at("ETag"), "\"short\"");
  const auto location = longer.headers.find("Location");
  // Whether the header is present depends on the platform, so its absence is accepted; if it is
  // there, it must respect the limit of 2047.
  if (location != longer.headers.end()) {
    EXPECT_LT(location->second.size(), 2048u);
  }
}

TEST_F(HttpStub, LocalRequestSendsMethodAsGivenAndNeverFollowsRedirects) {
  const struct {
    std::string method, body;
  } cases[] = {{"GET", ""}, {"DELETE", ""}, {"PATCH", "{\"a\":1}"}, {"POST", "kick"}};
  for (const auto& c : cases) {
    const LocalHttpResponse r = localHttpRequest(port(), c.method, "/echo?s=1", "", "", c.body);
    ASSERT_EQ(r.status, 200) << c.method;
    const json echo = parseEcho(r.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["path"], "/echo?s=1");
    EXPECT_EQ(echo["body"], c.body) << c.method;
    EXPECT_EQ(headerValues(echo, "User-Agent"), std::vector<std::string>{"Varnix/1.0"}) << c.method;
    // This holds for the rows with a body too: an empty contentType must suppress the form type
    // that libcurl would otherwise add to posted data.
    EXPECT_TRUE(headerValues(echo, "Content-Type").empty()) << c.method;
  }

  // Had the redirect been followed, the status would be 200 with the body of /ok. The caller gets
  // the 302 with its Location and decides for itself.
  const LocalHttpResponse moved = localHttpRequest(port(), "GET", "/redirect/0?to=/ok", "", "", "");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "moved");
  EXPECT_EQ(moved.headers, (std::map<std::string, std::string>{{"Location", "/ok"}}));
}

TEST_F(HttpStub, TimeOutsEndTheWait) {
  auto start = Clock::now();
  HttpResult r = httpGet(base() + "/slow?ms=4000", "", 500);
  EXPECT_EQ(r.status, 0);
  // The bound lies well above the 500 ms time-out to allow for slow machines, yet below the 4000
  // ms asked of the stub, so a client that sat out the answer would fail.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));

  // A body that stops halfway: the status and the bytes that came stay.
  start = Clock::now();
  r = httpGet(base() + "/stall", "", 1500);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial-10");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
}

// The limit is inclusive: 100000 bytes pass, 100001 give status 0 and an empty body, not a cut
// one. An announced length and a running count are checked by different means in the client, and
// both must agree on this boundary. The redirect rows show that the limit also holds for the
// answer of a later hop.
TEST_F(HttpStub, BodyLimitEndsTheTransfer) {
  constexpr std::size_t kLimit = 100000;
  const struct {
    std::string path;
    int status;
    std::size_t size;
  } cases[] = {
      {"/big?bytes=100000", 200, 100000},
      {"/big?bytes=100000&sized=0", 200, 100000},
      {"/big?bytes=100001", 0, 0},
      {"/big?bytes=100001&sized=0", 0, 0},
      {"/big?bytes=3000000&sized=0", 0, 0},
      {"/redirect/0?to=" + urlEncode("/big?bytes=100001"), 0, 0},
      {"/redirect/1?to=" + urlEncode("/big?bytes=99999"), 200, 99999},
  };
  for (const auto& c : cases) {
    const HttpResult r = httpGet(base() + c.path, "", 5000, kLimit);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.size(), c.size) << c.path;
  }
  // Without a limit the whole body arrives.
  EXPECT_EQ(httpGet(base() + "/big?bytes=3000000&sized=0", "", 5000).body.size(), 3000000u);

  // An announced length past the limit fails before the body arrives, and an
  // endless body once the limit is reached: neither waits for the time-out.
  for (const char* path : {"/announce", "/endless"}) {
    const auto start = Clock::now();
    // The limit is 1048576 bytes and the time-out 20 s, so finishing within 4 s shows that the
    // limit ended the transfer and not the clock.
    const HttpResult r = httpGet(base() + path, "", 20000, 1u << 20);
    EXPECT_EQ(r.status, 0) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000)) << path;
  }
}

TEST_F(HttpStub, Ipv6LiteralHost) {
  if (stub().http6 == 0) GTEST_SKIP() << "no IPv6 loopback here";
  // The brackets are taken off when the URL is split and must be restored before libcurl sees it;
  // otherwise the colons of the address would run into the port.
  const HttpResult r = httpGet("http://[::1]:" + std::to_string(stub().http6) + "/missing", "", 5000);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nothing here");
}

TEST_F(HttpStub, CallsOnManyThreadsAreIndependent) {
  constexpr int kThreads = 12;
  // The vector has its full size before any thread starts and is never resized, so every thread
  // writes its own element without a lock.
  std::vector<std::string> paths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Odd
    // numbers send a GET and even ones a POST, so both kinds overlap.
    threads.emplace_back([i, &paths] {
      const HttpResult r = i % 2 ? httpGet(base() + "/echo?i=" + std::to_string(i), "", 10000)
                                 : httpPostJson(base() + "/echo?i=" + std::to_string(i), "{}", 10000);
      const json echo = parseEcho(r.body);
      // A failed call leaves its element empty, which the comparison after the join reports; an
      // answer mixed up between threads shows as a wrong number.
      if (echo.is_object()) paths[i] = echo.value("path", "");
    });
  }
  // All threads must have ended before paths is read, and destroying a std::thread that is still
  // joinable would terminate the program.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(paths[i], "/echo?i=" + std::to_string(i));
}

}  // namespace

}  // namespace vxshell
