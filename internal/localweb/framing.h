// HTTP/1.1 framing without I/O: requests read out of a connection's input, and the head of
// each answer. Internal to the package. The serving loop reads into `Room`, hands the bytes
// over with `Commit` and asks for a request's header and then its body; the serve_fuzz target
// drives it the same way from raw bytes.
//
//   reader.Start();
//   while (reader.ReadHead(request) == Head::kNeedMore) { read into Room(n); Commit(got); }
//   while (reader.ReadBody(request) == Body::kNeedMore) { read into Room(n); Commit(got); }
//
// What one request may hold in memory is bounded: its header by kHeaderLimit, a chunk line by
// kChunkLineLimit, its trailer section by kTrailerLimit and its body by kMaxBody, each counted
// over every byte taken in for it, however the bytes arrived; the reader asks for more bytes
// only while what it holds is within them. The one transfer coding read is chunked, alone and
// on HTTP/1.1: a request with any other is refused, since where its body ends, and so where the
// next request starts, cannot be known. A trailer section is read past and never kept.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "localweb/server.h"

namespace localweb::internal {

inline constexpr std::uint32_t kHeaderLimit = 8192;   // request line and header fields
inline constexpr std::size_t kChunkLineLimit = 4096;  // a chunk's size line, its end included
inline constexpr std::size_t kTrailerLimit = 8192;    // the last chunk's line and the trailer

class RequestReader {
 public:
  enum class Head {
    kNeedMore,   // commit more input, then ask again
    kReady,      // the request's header is in the Request
    kTooLarge,   // past kHeaderLimit: answer 431 and close
    kMalformed,  // answer 400 and close
  };
  enum class Body {
    kNeedMore,   // commit more input, then ask again
    kDone,       // the whole body is in the Request
    kCut,        // past a limit: the Request holds what was kept and says body_too_large; the
                 // rest of the request stays unread, so the connection must close after it
    kMalformed,  // answer 400 and close
  };

  // Room for at least `size` more bytes of input, more when the buffer already has it.
  boost::asio::mutable_buffer Room(std::size_t size);
  void Commit(std::size_t n) { buffer_.commit(n); }
  // Input not yet taken into a request: the start of the next one.
  std::size_t Buffered() const { return buffer_.size(); }

  // Starts reading the next request.
  void Start();
  // Parses the header from what has been committed; on kReady, `r` is filled from it (its body
  // emptied, its context a background one).
  Head ReadHead(Request& r);
  // Moves body bytes from what has been committed into `r.body`.
  Body ReadBody(Request& r);

  // Of the request whose header is ready, as its header says: a trailer changes none of them.
  unsigned Version() const { return parser_->get().version(); }
  bool KeepAlive() const { return keep_alive_; }
  bool ExpectsContinue() const { return expects_continue_; }
  // Whether the whole body came with the header.
  bool BodyDone() const { return parser_->is_done(); }

  // Bytes of the current request's head taken in so far, empty lines before it included; never
  // more than kHeaderLimit.
  std::size_t HeadBytes() const { return head_bytes_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  std::string_view Rest() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  void SkipEmptyLines();
  bool BareLineFeedBuffered() const;
  bool FramingUnderstood() const;
  bool PastChunkLimits() const;
  Body SkipTrailer(Request& r);
  void OnChunkLine(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec);

  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::size_t head_bytes_ = 0;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
  // Where the input handed to the parser's current call starts, so that a chunk line it reads
  // whole can be measured.
  const char* input_ = nullptr;
  const char* last_chunk_ = nullptr;     // the start of the last chunk's line, once it is read
  const char* last_line_end_ = nullptr;  // and its end, at its CR LF
  bool chunk_line_too_long_ = false;
  // The parser keeps a reference to it.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk_;
};

// The answer's head, into `out`: status line, the handler's fields, the framing fields.
void WriteHead(const ResponseWriter& w, unsigned version, bool keep_alive, std::string& out);

}  // namespace localweb::internal
