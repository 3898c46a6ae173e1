/*
 * Checks the HTTP/1 parsing functions on plain strings, without a socket. The tests follow a
 * request's way in: finding where the head ends, parsing it into method, path, headers and body
 * framing, decoding query values, and taking a chunked body apart. Input cut at arbitrary points
 * must give the same result as input that comes whole.
 */
#include "shell/browser_http.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::shell::detail {
namespace {

TEST(BrowserHTTP, HeadsAreParsed) {
  struct Case {
    std::string head;
    std::string method, path, query;
    int minor;
    BodyKind body;
    uint64_t length;
    bool keepAlive, expectContinue;
  };
  // The path is percent-decoded while the query stays raw for QueryValue. HTTP/1.1 keeps the
  // connection unless told to close, HTTP/1.0 closes it unless told to keep it. A length of 0
  // counts as no body, and a repeated Content-Length passes when both values agree.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "", 1, BodyKind::None, 0, true, false},
      {"GET /api/events?token=a%2Bb+c&x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/api/events", "token=a%2Bb+c&x", 1,
       BodyKind::None, 0, true, false},
      {"GET /assets/a%20b.js HTTP/1.0\n\n", "GET", "/assets/a b.js", "", 0, BodyKind::None, 0, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", 0, BodyKind::None, 0, true, false},
      {"POST /api/call HTTP/1.1\r\nContent-Length: 18\r\nConnection: TE, close\r\n\r\n", "POST", "/api/call", "", 1,
       BodyKind::Length, 18, false, false},
      {"POST /x HTTP/1.1\r\ncontent-length:0\r\n\r\n", "POST", "/x", "", 1, BodyKind::None, 0, true, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\nExpect: 100-Continue\r\n\r\n", "POST", "/x", "",
       1, BodyKind::Length, 7, true, true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n", "POST", "/x", "", 1, BodyKind::Chunked, 0, true,
       false},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", "POST", "/x", "", 1, BodyKind::Length,
       0, true, false},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.head);
    ASSERT_TRUE(h) << c.head << ": " << h.error().Text;
    EXPECT_EQ(h->Method, c.method) << c.head;
    EXPECT_EQ(h->Path, c.path) << c.head;
    EXPECT_EQ(h->Query, c.query) << c.head;
    EXPECT_EQ(h->Minor, c.minor) << c.head;
    EXPECT_EQ(h->Body, c.body) << c.head;
    // The last row has 0 here only because its length does not fit in 64 bits; it is checked
    // separately below.
    if (c.length > 0) {
      EXPECT_EQ(h->ContentLength, c.length) << c.head;
    }
    EXPECT_EQ(h->KeepAlive, c.keepAlive) << c.head;
    EXPECT_EQ(h->ExpectContinue, c.expectContinue) << c.head;
  }
  // A length too large to count stays far above any body limit.
  EXPECT_GT(ParseRequestHead(cases[8].head)->ContentLength, uint64_t{1} << 40);

  // Lookup ignores case, returns the first of several values and trims spaces and tabs around it.
  auto h = ParseRequestHead("GET / HTTP/1.1\r\nhost:  127.0.0.1:80 \t\r\nX-A: 1\r\nHOST: b\r\n\r\n");
  ASSERT_TRUE(h);
  ASSERT_NE(h->Header("Host"), nullptr);
  EXPECT_EQ(*h->Header("Host"), "127.0.0.1:80");
  EXPECT_EQ(h->HeaderCount("host"), 2u);
  EXPECT_EQ(h->Header("Authorization"), nullptr);
}

TEST(BrowserHTTP, BadHeadsAreRefusedWithTheirStatus) {
  using namespace std::string_literals;
  // These 101 headers come to only 918 bytes with the request line and the blank line, so it is
  // their number that is refused, not the size of the head.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  struct Case {
    std::string head;
    int status;
  };
  // Status 400 stands for a malformed head, 501 for a transfer coding that is not supported, 505
  // for another HTTP version. A length beside chunked, or two different lengths, would leave the
  // end of the body in doubt. The s suffix keeps the NUL byte, where a plain literal would end.
  const Case cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET http://a/ HTTP/1.1\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTPS/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad name: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {many, 431},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.head);
    ASSERT_FALSE(h) << c.head;
    EXPECT_EQ(h.error().Status, c.status) << c.head;
    EXPECT_FALSE(h.error().Text.empty());
  }
}

TEST(BrowserHTTP, HeadEndIsFoundInPieces) {
  struct Case {
    std::string buf;
    size_t end;
  };
  // The result is the offset just past the blank line, 16 + 9 + 2 = 27 in the first row; 0 means
  // that the head is not complete yet.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nnext", 27},
      {"GET / HTTP/1.1\nHost: a\n\nnext", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\n\r\n", 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindHeadEnd(c.buf), c.end) << c.buf;
    // Arriving a byte at a time, each search starting where the previous one stopped.
    size_t found = 0;
    // The second argument is where the last search stopped. The search must still look back from
    // there: in the first row, n = 27 starts at the final line feed although the blank line began
    // earlier.
    for (size_t n = 1; n <= c.buf.size() && found == 0; ++n)
      found = FindHeadEnd(std::string_view(c.buf).substr(0, n), n - 1);
    EXPECT_EQ(found, c.end) << c.buf;
  }
}

TEST(BrowserHTTP, QueryValuesAndPathsAreDecoded) {
  // The first match wins, and names are decoded before they are compared. A name without "=" gives
  // an empty value, which differs from nullopt for a name that is absent.
  EXPECT_EQ(QueryValue("token=a%2Bb+c", "token"), "a+b c");
  EXPECT_EQ(QueryValue("x=1&token=t&token=u", "token"), "t");
  EXPECT_EQ(QueryValue("tok%65n=v", "token"), "v");
  EXPECT_EQ(QueryValue("token", "token"), "");
  EXPECT_EQ(QueryValue("tokens=1&xtoken=2", "token"), std::nullopt);
  EXPECT_EQ(QueryValue("", "token"), std::nullopt);
  // Broken escapes stay as they are, and with false a plus sign is not turned into a space.
  EXPECT_EQ(PercentDecode("%41%zz%4", false), "A%zz%4");
  EXPECT_EQ(PercentDecode("a+b%2b", false), "a+b+");
}

// A body fed in two pieces cut at every position; what follows the body stays unread.
TEST(BrowserHTTP, ChunkedBodiesDecodeWhereverTheyAreCut) {
  const std::string wire = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    ChunkedBody body(1024);
    std::string out;
    std::string_view first = std::string_view(wire).substr(0, cut);
    auto status = body.Feed(first, out);
    // Feed moves the view past what it has used, so unless the body is done nothing may be left
    // over.
    ASSERT_TRUE(first.empty() || status == ChunkedBody::Status::Done) << cut;
    std::string_view second = std::string_view(wire).substr(cut);
    std::string rest;
    if (status == ChunkedBody::Status::More) {
      status = body.Feed(second, out);
      rest = second;
    } else {
      // The body ends at offset 44 of 48. With a cut at 46 the first piece is done and leaves
      // "NE", and the second still holds "XT".
      rest = std::string(first) + std::string(second);
    }
    ASSERT_EQ(status, ChunkedBody::Status::Done) << cut;
    EXPECT_EQ(out, "hello world") << cut;
    EXPECT_EQ(rest, "NEXT") << cut;
  }
  // Bare LF line ends are read too.
  ChunkedBody lf(1024);
  std::string out;
  std::string_view in = "3\nabc\n0\n\n";
  EXPECT_EQ(lf.Feed(in, out), ChunkedBody::Status::Done);
  EXPECT_EQ(out, "abc");
}

TEST(BrowserHTTP, ChunkedBodiesStopAtTheLimitOrAtAFault) {
  struct Case {
    std::string wire;
    ChunkedBody::Status status;
  };
  // Chunk sizes are hexadecimal: 11 is 17 bytes, one over the limit, and 10 is exactly 16. A size
  // too large for 64 bits is reported as too large, not as malformed. Size lines and trailers that
  // go on without an end are refused as well.
  const Case cases[] = {
      {"11\r\n", ChunkedBody::Status::TooLarge},                  // one chunk over the limit of 16
      {"8\r\n12345678\r\n9\r\n", ChunkedBody::Status::TooLarge},  // the sum over it
      {"ffffffffffffffffffffffff\r\n", ChunkedBody::Status::TooLarge},
      {"10\r\n0123456789abcdef\r\n0\r\n\r\n", ChunkedBody::Status::Done},  // exactly the limit
      {"x\r\n", ChunkedBody::Status::Malformed},
      {"\r\n", ChunkedBody::Status::Malformed},
      {"5 x\r\n", ChunkedBody::Status::Malformed},
      {"3\r\nabcd\r\n", ChunkedBody::Status::Malformed},
      {"3\r\nabc\rx", ChunkedBody::Status::Malformed},
      {std::string(5000, '0'), ChunkedBody::Status::Malformed},
      {"0\r\n" + std::string(70000, 'x'), ChunkedBody::Status::Malformed},
  };
  for (const auto& c : cases) {
    ChunkedBody body(16);
    std::string out;
    std::string_view in = c.wire;
    EXPECT_EQ(body.Feed(in, out), c.status) << c.wire.substr(0, 40);
    EXPECT_LE(out.size(), 16u);
    // Once finished it takes nothing more.
    std::string_view more = "1\r\na\r\n";
    // A final status stays: later input changes nothing and is left unread.
    EXPECT_EQ(body.Feed(more, out), c.status);
    EXPECT_EQ(more.size(), 6u);
  }
}

}  // namespace
}  // namespace orvex::shell::detail
