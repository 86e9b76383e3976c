/*
 * Checks request parsing, request reading and response writing on fixed byte strings, mostly as
 * tables of cases run through one loop. Heads go straight to parseRequestHead, while whole
 * requests go through readRequest, with readPieces playing the peer by handing out one prepared
 * string per receive. One test drives HttpRequestReader directly to see its state between pieces.
 * Responses are compared byte for byte, or must be absent when a part could break a line. The
 * tests need no sockets and share only constant limits, so their order doesn't matter.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vxnet;

namespace {

// In field order: a head of up to 1 MiB, 100 header lines, a body of up to 4 MiB, receives of 4096
// bytes. Cases below sit right at these numbers, such as a content length of 4194305, one above
// the body limit, so changing a limit means changing them too.
constexpr HttpLimits kLimits{1048576, 100, 4194304, 4096};

// Feeds a request in the given pieces, as separate receives.
HttpRead readPieces(const std::vector<std::string>& pieces, HttpRequest& out, const HttpLimits& limits = kLimits) {
  std::size_t next = 0;
  return readRequest(
      [&](char* buf, std::size_t n) -> std::size_t {
        // Running out of pieces looks like the peer closing. An empty string among the pieces
        // would return 0 as well and end the input early.
        if (next >= pieces.size()) return 0;
        const std::string& p = pieces[next++];
        // A piece stands for one receive, so it must fit into limits.chunkBytes; longer input has
        // to be split by the caller.
        EXPECT_LE(p.size(), n);
        p.copy(buf, p.size());
        return p.size();
      },
      limits, out);
}

}  // namespace

TEST(HttpHead, ValidRequests) {
  struct Case {
    std::string head;
    const char* method;
    const char* path;
    const char* query;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"GET /v3/paths/get/live HTTP/1.1\r\nHost: 127.0.0.1:9997", "GET", "/v3/paths/get/live", "",
       {{"host", "127.0.0.1:9997"}}},
      // Case kept in the method, query after the first '?', nothing decoded.
      {"post /live/whep?name=a%20b&x=1?y HTTP/1.1", "post", "/live/whep", "name=a%20b&x=1?y", {}},
      // The version is not read; a blank target is still a target.
      {"GET / anything at all", "GET", "/", "", {}},
      {"GET  HTTP/1.1", "GET", "", "", {}},
      // Names lower-cased, leading spaces of a value dropped and trailing
      // ones kept, a repeated name keeps the last value, lines without a
      // colon skipped, a tab inside a value kept.
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nUser-Agent:    Mozilla/5.0 \r\nno colon here\r\nX-A: 1\r\n"
       "x-a: 2\r\nCONTENT-TYPE:text/plain\r\nX-Tab: a\tb",
       "POST",
       "/",
       "",
       {{"content-length", "1"}, {"user-agent", "Mozilla/5.0 "}, {"x-a", "2"}, {"content-type", "text/plain"},
        {"x-tab", "a\tb"}}},
      {"GET /x HTTP/1.1\r\nX-Empty:\r\nX-Colon: a:b", "GET", "/x", "", {{"x-empty", ""}, {"x-colon", "a:b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HttpRequest r;
    // ASSERT rather than EXPECT: a refused head ends the test here instead of adding misleading
    // mismatches from the fields below.
    ASSERT_TRUE(parseRequestHead(c.head, r, 100));
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    // Comparing the whole map also catches a header too many, such as an entry made from the line
    // without a colon.
    EXPECT_EQ(r.headers, c.headers);
  }
}

TEST(HttpHead, RefusedHeads) {
  using namespace std::string_literals;
  std::string fiveHeaders = "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5";
  struct Case {
    const char* why;
    // A std::string because one head contains a NUL. The s suffix on that literal keeps the bytes
    // after it; converted from a plain char pointer, the head would end at "X: a" and be accepted.
    std::string head;
    std::size_t maxHeaderLines;
  } cases[] = {
      {"no blank", "GET", 100},
      {"one blank", "GET /only-one-blank", 100},
      {"empty", "", 100},
      {"more header lines than allowed", fiveHeaders, 4},
      {"a lone LF as a line end", "GET / HTTP/1.1\nHost: a", 100},
      {"a line smuggled into a value", "GET / HTTP/1.1\r\nUser-Agent: a\nX-Injected: 1", 100},
      {"a lone CR inside a value", "GET / HTTP/1.1\r\nUser-Agent: a\rX-Injected: 1", 100},
      {"a CR in the target", "GET /a\rb HTTP/1.1", 100},
      {"a NUL in a value", "GET / HTTP/1.1\r\nX: a\0b"s, 100},
      {"a head ending in a lone CR", "GET / HTTP/1.1\r\nX: a\r", 100},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    EXPECT_FALSE(parseRequestHead(c.head, r, c.maxHeaderLines)) << c.why;
  }
  HttpRequest r;
  // The five header lines refused above with a maximum of 4 pass with 5, so the limit is inclusive
  // and nothing else in that head caused the refusal.
  EXPECT_TRUE(parseRequestHead(fiveHeaders, r, 5));
}

TEST(HttpHead, ContentLengthLikeAtoll) {
  struct Case {
    const char* value;
    uint64_t length;
  } cases[] = {{"12", 12}, {"  7", 7}, {"12abc", 12}, {"abc", 0}, {"+3", 3}, {"0", 0}, {"", 0}};
  for (const Case& c : cases) {
    HttpRequest r;
    r.headers["content-length"] = c.value;
    EXPECT_EQ(contentLengthOf(r), c.length) << c.value;
  }
  HttpRequest r;
  // No content-length header at all counts as 0, like a value without a number.
  EXPECT_EQ(contentLengthOf(r), 0u);
  for (const char* big : {"-1", "4194305", "99999999999999999999999", "-99999999999999999999999"}) {
    r.headers["content-length"] = big;
    // Only "above the limit" is required, not an exact number: a single comparison with bodyBytes
    // then refuses negative values, values too long for 64 bits and 4194305 alike.
    EXPECT_GT(contentLengthOf(r), kLimits.bodyBytes) << big;
  }
}

TEST(HttpRead, HeadAndBodyAcrossReceives) {
  struct Case {
    const char* why;
    // Where one string ends and the next begins is the point of a case. In the first, the blank
    // line is split before its last LF, and 14 body bytes arrive of the 15 announced.
    std::vector<std::string> pieces;
    HttpRead result;
    const char* body;
  } cases[] = {
      {"blank line split across receives, peer closes before the announced length",
       {"POST /v3/config/codec HT", "TP/1.1\r\nContent-Length: 15\r\n\r", "\n{\"mode\":", "\"av1\"}"},
       HttpRead::Ok,
       "{\"mode\":\"av1\"}"},
      {"blank line split after its first byte", {"GET /x HTTP/1.1\r", "\n\r\n"}, HttpRead::Ok, ""},
      {"no body", {"GET /x HTTP/1.1\r\n\r\n"}, HttpRead::Ok, ""},
      {"bytes after the announced length are no body",
       {"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /y HTTP/1.1\r\n\r\n"},
       HttpRead::Ok,
       "{}"},
      {"body after the head in later receives", {"POST /x HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef", "gh"},
       HttpRead::Ok,
       "abcdef"},
      {"peer stops before the head is complete", {"GET /x HTTP/1.1\r\nHost: a\r\n"}, HttpRead::Closed, ""},
      {"nothing at all", {}, HttpRead::Closed, ""},
      {"request line without a target", {"GET\r\n\r\n"}, HttpRead::Malformed, ""},
      {"header line smuggled with a lone LF", {"GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n"}, HttpRead::Malformed, ""},
      {"content length above the limit", {"POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n"},
       HttpRead::BodyTooLarge, ""},
      {"negative content length", {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}, HttpRead::BodyTooLarge, ""},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    EXPECT_EQ(readPieces(c.pieces, r), c.result) << c.why;
    // A request that failed has no body worth comparing; the empty body in those rows is just
    // filler.
    if (c.result == HttpRead::Ok) {
      EXPECT_EQ(r.body, c.body) << c.why;
    }
  }
}

TEST(HttpRead, SizeLimits) {
  HttpRequest r;
  std::vector<std::string> pieces = {"POST /x HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n"};
  // 1024 pieces of 4096 bytes make exactly the body limit, which must still be accepted.
  for (std::size_t i = 0; i < 4194304 / 4096; ++i) pieces.emplace_back(4096, 'a');
  ASSERT_EQ(readPieces(pieces, r), HttpRead::Ok);
  EXPECT_EQ(r.body.size(), 4194304u);

  // A head without its blank line: given up once more than the limit
  // arrived, in receives of the configured size.
  for (HttpLimits limits : {kLimits, HttpLimits{65536, 100, 300000, 8192}}) {
    SCOPED_TRACE(limits.headBytes);
    std::size_t received = 0, calls = 0;
    HttpRead result = readRequest(
        [&](char* buf, std::size_t n) -> std::size_t {
          EXPECT_EQ(n, limits.chunkBytes);
          // The first receive gives a 17-byte request line, later ones fill the buffer with a
          // header line that never ends. With the 65536 limit and receives of 8192, the total is
          // 57361 after eight receives and 65553 after nine, where reading must stop.
          std::string chunk = calls++ == 0 ? std::string("GET /x HTTP/1.1\r\n") : std::string(n, 'h');
          chunk.copy(buf, chunk.size());
          received += chunk.size();
          return chunk.size();
        },
        limits, r);
    EXPECT_EQ(result, HttpRead::HeadTooLarge);
    EXPECT_GT(received, limits.headBytes);
    // Overshooting by at most one receive shows that the limit is checked after each one, so an
    // endless head can't pile up in memory.
    EXPECT_LE(received, limits.headBytes + limits.chunkBytes);
  }

  // The head limit counts what arrived, so a head that ends just within it
  // is read.
  std::string head = "GET /x HTTP/1.1\r\nX: " + std::string(65536 - 24, 'v') + "\r\n\r\n";
  // The 24 bytes taken off are the request line (17), "X: " (3) and the two line ends (4). The
  // head then fills eight receives of 8192 exactly, its blank line ending on the last byte
  // allowed.
  ASSERT_EQ(head.size(), 65536u);
  HttpLimits small{65536, 100, 300000, 8192};
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < head.size(); i += 8192) parts.push_back(head.substr(i, 8192));
  EXPECT_EQ(readPieces(parts, r, small), HttpRead::Ok);
  EXPECT_EQ(r.headers.at("x").size(), 65536u - 24);
}

// What an event loop sees of a request as its bytes arrive.
TEST(HttpRead, ReaderStateAsBytesArrive) {
  HttpRequestReader reader(kLimits);
  std::string head = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(reader.feed(head.data(), 10), std::nullopt);
  EXPECT_FALSE(reader.headComplete());
  // Before the head is complete, the held bytes are the raw head received so far.
  EXPECT_EQ(reader.heldBytes(), 10u);
  std::string rest = head.substr(10) + "ab";
  EXPECT_EQ(reader.feed(rest.data(), rest.size()), std::nullopt);
  EXPECT_TRUE(reader.headComplete());
  EXPECT_EQ(reader.contentLength(), 5u);
  // The head is 39 bytes with its blank line, so 41 are held with "ab". The blank line counts
  // although it is never parsed as a header.
  EXPECT_EQ(reader.heldBytes(), head.size() + 2);
  // The rest of the body and a second request: only the body is kept, and
  // the result stays whatever comes later.
  std::string tail = "cdeGET /y HTTP/1.1\r\n\r\n";
  // Only "cde" is missing from the announced 5 bytes; the second request in the same piece is
  // dropped, so the held size stops at 44.
  EXPECT_EQ(reader.feed(tail.data(), tail.size()), HttpRead::Ok);
  EXPECT_EQ(reader.heldBytes(), head.size() + 5);
  EXPECT_EQ(reader.feed("zz", 2), HttpRead::Ok);
  EXPECT_EQ(reader.finish(), HttpRead::Ok);
  EXPECT_EQ(reader.request().body, "abcde");
  EXPECT_EQ(reader.request().path, "/x");

  // The end of the input within the body completes the request with what
  // arrived; within the head it is Closed.
  HttpRequestReader cut(kLimits);
  EXPECT_EQ(cut.feed(head.data(), head.size()), std::nullopt);
  EXPECT_EQ(cut.feed("a", 1), std::nullopt);
  // One of five announced bytes is enough for Ok, so a caller that needs the full body must
  // compare its size with contentLength().
  EXPECT_EQ(cut.finish(), HttpRead::Ok);
  EXPECT_EQ(cut.request().body, "a");
  HttpRequestReader early(kLimits);
  EXPECT_EQ(early.feed("GET / HT", 8), std::nullopt);
  EXPECT_EQ(early.finish(), HttpRead::Closed);
  EXPECT_EQ(early.feed("TP/1.1\r\n\r\n", 12), HttpRead::Closed);
}

TEST(HttpResponse, ExactBytes) {
  std::string body = "v=0\r\n";
  auto out = writeResponse(201, "Created",
                           {{"Content-Type", "application/sdp"}, {"Content-Length", "5"}, {"Location", "/live/whep/ab"}},
                           body);
  // The optional has to hold a value before it is dereferenced below.
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\nLocation: /live/whep/ab\r\n"
            "\r\nv=0\r\n");
  // Without headers just the status line and the blank line come out: no content length is added,
  // and the reason is written as given, whatever the status.
  EXPECT_EQ(writeResponse(204, "X", {}, ""), "HTTP/1.1 204 X\r\n\r\n");
  // An empty value keeps its colon and space, and line feeds in the body are fine, since the ban
  // on them covers just the reason and the headers.
  EXPECT_EQ(writeResponse(200, "OK", {{"X-Empty", ""}, {"Allow", "GET, POST"}}, ":ok\n\n"),
            "HTTP/1.1 200 OK\r\nX-Empty: \r\nAllow: GET, POST\r\n\r\n:ok\n\n");
}

TEST(HttpResponse, NothingCanSplitTheResponse) {
  using namespace std::string_view_literals;
  struct Case {
    const char* why;
    // Views carry their length, so with the sv suffix the NUL case reaches writeResponse whole
    // instead of ending at "/x".
    std::string_view reason, name, value;
  } cases[] = {
      {"CR LF in a value", "OK", "Location", "/x\r\nSet-Cookie: a=b"},
      {"lone LF in a value", "OK", "Location", "/x\nSet-Cookie: a=b"},
      {"lone CR in a value", "OK", "Location", "/x\rb"},
      {"NUL in a value", "OK", "Location", "/x\0b"sv},
      {"colon in a name", "OK", "X-A: b", "c"},
      {"blank in a name", "OK", "X A", "c"},
      {"CR LF in a name", "OK", "X\r\nY", "c"},
      {"empty name", "OK", "", "c"},
      {"line break in the reason", "OK\r\nX-Injected: 1", "X", "c"},
  };
  for (const Case& c : cases) {
    // The tested header follows a valid one, so checking the first header alone wouldn't pass. One
    // bad part must void the whole response, not just drop that header.
    EXPECT_FALSE(writeResponse(200, c.reason, {{"Content-Type", "text/plain"}, {c.name, c.value}}, "body").has_value())
        << c.why;
  }
}
