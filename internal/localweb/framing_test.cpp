// Request framing without a network: bytes handed to the reader as reads would bring them, all
// at once or in pieces, and what it makes of them.
#include "localweb/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace localweb::internal {
namespace {

using Head = RequestReader::Head;
using Body = RequestReader::Body;

// How the bytes arrive: all at once, or in reads of these sizes.
constexpr std::size_t kPieces[] = {0, 1, 7, 1000, 4096};

struct Fed {
  Head head = Head::kNeedMore;
  Body body = Body::kNeedMore;    // kNeedMore also when the header was not ready
  std::size_t most_taken = 0;     // the most header bytes the reader held at any point
  std::size_t most_buffered = 0;  // the most body bytes it held unread when it asked for more
  bool keep_alive = false;
  bool expects_continue = false;
  Request request;
};

// Feeds one request through the reader, `piece` bytes a read (0: all at once).
Fed Feed(std::string_view bytes, std::size_t piece) {
  RequestReader reader;
  Fed fed;
  std::size_t at = 0;
  const auto read = [&] {
    if (at == bytes.size()) return false;
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    std::memcpy(reader.Room(n).data(), bytes.data() + at, n);
    reader.Commit(n);
    at += n;
    return true;
  };
  read();
  reader.Start();
  for (;;) {
    fed.head = reader.ReadHead(fed.request);
    fed.most_taken = std::max(fed.most_taken, reader.HeadBytes());
    if (fed.head != Head::kNeedMore || !read()) break;
  }
  if (fed.head != Head::kReady) return fed;
  fed.expects_continue = reader.ExpectsContinue();
  fed.body = reader.BodyDone() ? Body::kDone : reader.ReadBody(fed.request);
  while (fed.body == Body::kNeedMore) {
    fed.most_buffered = std::max(fed.most_buffered, reader.Buffered());
    if (!read()) break;
    fed.body = reader.ReadBody(fed.request);
  }
  // Asked as the serving loop asks, once the body is in.
  fed.keep_alive = reader.KeepAlive();
  return fed;
}

std::string Fields(std::size_t count, std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += field;
  return out;
}

// A GET whose request line and fields, the blank line included, are `size` bytes.
std::string GetOfSize(std::size_t size) {
  const std::string bare = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: \r\n\r\n";
  return "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(size - bare.size(), 'p') + "\r\n\r\n";
}

// The limit holds for the request line and the fields together, counted over every read: the
// fields the parser has taken in from earlier reads count as much as those still unread.
TEST(FramingTest, TheHeaderLimitHoldsHoweverTheBytesArrive) {
  struct Case {
    std::string name;
    std::string request;
    Head want;
  };
  const Case cases[] = {
      {"8 KiB, the blank line included", GetOfSize(kHeaderLimit), Head::kReady},
      {"a byte over", GetOfSize(kHeaderLimit + 1), Head::kTooLarge},
      {"three fields of 4,000 bytes",
       "GET / HTTP/1.1\r\nHost: h\r\n" + Fields(3, "X-F: " + std::string(3993, 'f') + "\r\n") +
           "\r\n",
       Head::kTooLarge},
      {"2,000 short fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Fields(2000, "a: b\r\n") + "\r\n",
       Head::kTooLarge},
      {"16 MiB of empty fields",
       "GET / HTTP/1.1\r\nHost: h\r\n" + Fields((16u << 20) / 4, "a:\r\n") + "\r\n",
       Head::kTooLarge},
      {"a request line past the limit", "GET /" + std::string(kHeaderLimit, 'x') + " HTTP/1.1\r\n",
       Head::kTooLarge},
      // Empty lines before a request are ignored, but not without end.
      {"empty lines without end", Fields(kHeaderLimit, "\r\n"), Head::kTooLarge},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const Fed fed = Feed(c.request, piece);
      EXPECT_EQ(fed.head, c.want);
      EXPECT_LE(fed.most_taken, kHeaderLimit);
    }
  }
}

// What a careful HTTP/1.1 server makes of request heads that a browser does not send but
// another program may.
TEST(FramingTest, HeadsOutsideTheCommonPath) {
  struct Case {
    std::string name;
    std::string request;
    Head want;
    std::string want_host = "h";  // when ready
  };
  const Case cases[] = {
      {"one empty line first", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", Head::kReady},
      {"two empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", Head::kReady},
      {"header ended by CR LF LF", "GET / HTTP/1.1\r\nHost: h\r\n\n", Head::kMalformed},
      {"field ended by a bare LF", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", Head::kMalformed},
      {"request line ended by a bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", Head::kMalformed},
      {"GET of the asterisk", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", Head::kMalformed},
      {"OPTIONS of the asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Head::kReady},
      {"absolute form", "GET http://a:1/x HTTP/1.1\r\nHost: h\r\n\r\n", Head::kReady, "a:1"},
      {"absolute form, scheme in capitals", "GET HTTP://a:1/x HTTP/1.1\r\nHost: h\r\n\r\n",
       Head::kReady, "a:1"},
      {"absolute form with user information", "GET http://u:p@a:1/x HTTP/1.1\r\nHost: h\r\n\r\n",
       Head::kMalformed},
      {"absolute form with a user name only", "GET http://u@a:1/ HTTP/1.1\r\nHost: h\r\n\r\n",
       Head::kMalformed},
      {"absolute form with https", "GET https://a:1/ HTTP/1.1\r\nHost: h\r\n\r\n",
       Head::kMalformed},
      {"absolute form with another scheme", "GET ftp://a:1/ HTTP/1.1\r\nHost: h\r\n\r\n",
       Head::kMalformed},
      {"absolute form without a host", "GET http:/x HTTP/1.1\r\nHost: h\r\n\r\n", Head::kMalformed},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const Fed fed = Feed(c.request, piece);
      EXPECT_EQ(fed.head, c.want);
      if (c.want == Head::kReady) {
        EXPECT_EQ(fed.request.host, c.want_host);
      }
    }
  }
}

// Only the header says how the connection goes on and whether the client waits for a 100: an
// interim answer means nothing to an HTTP/1.0 client, and a trailer comes too late to change
// how the request is handled.
TEST(FramingTest, HowTheConnectionGoesOnComesFromTheHeaderAlone) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool want_keep_alive;
    bool want_continue;
  };
  const Case cases[] = {
      {"1.1 expecting a 100",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nA", true,
       true},
      {"1.0 expecting a 100",
       "POST / HTTP/1.0\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nA", false,
       false},
      {"trailer asking for a close",
       "POST / HTTP/1.1\r\nHost: h\r\n" + chunked + "\r\n1\r\nA\r\n0\r\nConnection: close\r\n\r\n",
       true, false},
      {"trailer with a second length",
       "POST / HTTP/1.1\r\nHost: h\r\n" + chunked + "\r\n1\r\nA\r\n0\r\nContent-Length: 5\r\n\r\n",
       true, false},
      {"trailer with a coding",
       "POST / HTTP/1.1\r\nHost: h\r\n" + chunked +
           "\r\n1\r\nA\r\n0\r\nTransfer-Encoding: gzip\r\n\r\n",
       true, false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const Fed fed = Feed(c.request, piece);
      ASSERT_EQ(fed.head, Head::kReady);
      EXPECT_EQ(fed.body, Body::kDone);
      EXPECT_EQ(fed.request.body, "A");
      EXPECT_EQ(fed.keep_alive, c.want_keep_alive);
      EXPECT_EQ(fed.expects_continue, c.want_continue);
      for (const auto& [name, value] : fed.request.headers) EXPECT_NE(name, "Connection") << value;
    }
  }
}

// A chunk line of `size` bytes, its CR LF included: size 1, and an extension that fills it.
std::string ChunkLine(std::size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\n"; }

// The last chunk's line and a trailer of `size` bytes together, the closing blank line
// included.
std::string LastChunkAndTrailer(std::size_t size) {
  return "0\r\nX-T: " + std::string(size - 12, 't') + "\r\n\r\n";
}

// The chunk-line and trailer limits hold at their values, whether a line comes whole in one
// read or in pieces; past them the request is cut, as one whose body went past the cap.
TEST(FramingTest, ChunkLineAndTrailerLimitsHoldAtTheirValues) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // What the reader may hold of an unfinished line before it cuts: less than the limit, with
  // the line break of the chunk before it.
  const std::size_t first_line = kChunkLineLimit;
  const std::size_t later_line = kChunkLineLimit + 2;
  const std::size_t trailer = kTrailerLimit + 2;
  struct Case {
    std::string name;
    std::string body;
    Body want;
    std::size_t held_below;
  };
  const Case cases[] = {
      {"first chunk line at the limit", ChunkLine(kChunkLineLimit) + "A\r\n0\r\n\r\n", Body::kDone,
       first_line},
      {"first chunk line a byte over", ChunkLine(kChunkLineLimit + 1) + "A\r\n0\r\n\r\n",
       Body::kCut, first_line},
      {"later chunk line at the limit",
       "1\r\nA\r\n" + ChunkLine(kChunkLineLimit) + "B\r\n0\r\n\r\n", Body::kDone, later_line},
      {"later chunk line a byte over",
       "1\r\nA\r\n" + ChunkLine(kChunkLineLimit + 1) + "B\r\n0\r\n\r\n", Body::kCut, later_line},
      {"last chunk line at the limit",
       "1\r\nA\r\n0" + ChunkLine(kChunkLineLimit).substr(1) + "\r\n", Body::kDone, trailer},
      {"last chunk line a byte over",
       "1\r\nA\r\n0" + ChunkLine(kChunkLineLimit + 1).substr(1) + "\r\n", Body::kCut, later_line},
      {"chunk line of 9,000 bytes", ChunkLine(9000) + "A\r\n0\r\n\r\n", Body::kCut, first_line},
      {"size of 9,000 digits", std::string(8999, '0') + "1\r\nA\r\n0\r\n\r\n", Body::kCut,
       first_line},
      {"trailer of 6,000 bytes", "1\r\nA\r\n" + LastChunkAndTrailer(6000), Body::kDone, trailer},
      {"trailer at the limit", "1\r\nA\r\n" + LastChunkAndTrailer(kTrailerLimit), Body::kDone,
       trailer},
      {"trailer a byte over", "1\r\nA\r\n" + LastChunkAndTrailer(kTrailerLimit + 1), Body::kCut,
       trailer},
      {"trailer of 64 KiB", "1\r\nA\r\n" + LastChunkAndTrailer(65536), Body::kCut, trailer},
      {"trailer field ended by a bare LF", "1\r\nA\r\n0\r\nX-T: t\nX-U: u\r\n\r\n",
       Body::kMalformed, trailer},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const Fed fed = Feed(head + c.body, piece);
      ASSERT_EQ(fed.head, Head::kReady);
      EXPECT_EQ(fed.body, c.want);
      EXPECT_EQ(fed.request.body_too_large, c.want == Body::kCut);
      EXPECT_LT(fed.most_buffered, c.held_below);
      if (c.want == Body::kDone) {
        EXPECT_TRUE(fed.request.body.starts_with("A"));
      }
    }
  }
}

}  // namespace
}  // namespace localweb::internal
