#include "localweb/framing.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <string_view>

namespace localweb::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The C library's isxdigit depends on the locale, and is one more import on Windows.
bool IsHexDigit(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// The percent-decoded path. Most paths hold no escape and are taken as they are.
void AssignPath(boost::urls::pct_string_view encoded, std::string& path) {
  if (encoded.find('%') == std::string_view::npos) {
    path.assign(encoded.data(), encoded.size());
  } else {
    path = encoded.decode();
  }
}

// Fills the target parts of `r`, and its host for an absolute-form target. False when the
// target cannot be parsed or is not one of the forms a request for `method` may take.
bool ParseTarget(http::verb method, std::string_view target, Request& r) {
  r.target.assign(target);
  r.query.clear();
  if (target.starts_with('/')) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return false;
    AssignPath(url->encoded_path(), r.path);
    r.query.assign(url->encoded_query());
    return true;
  }
  // The asterisk stands for the server as a whole, which only OPTIONS asks about.
  if (target == "*") {
    r.path = "*";
    return method == http::verb::options;
  }
  // An absolute-form target names the host itself; it takes the Host header's place. Only an
  // http address names this server, and user information in it has no meaning to a server
  // (and would let "http://HOST@elsewhere/" read differently to different parsers).
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || url->scheme_id() != boost::urls::scheme::http || !url->has_authority() ||
      url->has_userinfo()) {
    return false;
  }
  r.host.assign(url->encoded_host_and_port());
  AssignPath(url->encoded_path(), r.path);
  r.query.assign(url->encoded_query());
  return true;
}

// Fills `r` from a parsed request header, reusing the room its texts have from the last
// request on the connection. False when the header breaks a rule of HTTP/1.1 about the host
// or the target.
bool ReadRequest(const http::request_parser<http::buffer_body>::value_type& message, Request& r) {
  r.method.assign(message.method_string());
  std::size_t hosts = 0;
  std::size_t n = 0;
  for (const auto& field : message) {
    if (field.name() == http::field::host && hosts++ == 0) r.host.assign(field.value());
    if (n == r.headers.size()) r.headers.emplace_back();
    r.headers[n].first.assign(field.name_string());
    r.headers[n].second.assign(field.value());
    ++n;
  }
  r.headers.resize(n);
  if (hosts == 0) r.host.clear();
  r.body.clear();
  r.body_too_large = false;
  r.ctx = platform::Context::Background();
  return hosts <= 1 && (hosts == 1 || message.version() < 11) &&
         ParseTarget(message.method(), message.target(), r);
}

}  // namespace

// The answer's head, into `out`: status line, the handler's fields, the framing fields.
void WriteHead(const ResponseWriter& w, unsigned version, bool keep_alive, std::string& out) {
  using namespace std::string_view_literals;  // appends of known length, not measured again
  out.clear();
  out += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, w.status()).ptr);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(w.status()));
  out += "\r\n"sv;
  for (const auto& [name, value] : w.headers()) {
    if (beast::iequals(name, "Content-Length"sv) || beast::iequals(name, "Connection"sv)) continue;
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n"sv;
  if (version != 10 && !keep_alive) out += "Connection: close\r\n"sv;
  out += "Content-Length: "sv;
  out.append(digits, std::to_chars(digits, digits + sizeof digits, w.body().size()).ptr);
  out += "\r\n\r\n"sv;
}

boost::asio::mutable_buffer RequestReader::Room(std::size_t size) {
  return buffer_.prepare(std::max(size, buffer_.capacity() - buffer_.size()));
}

void RequestReader::Start() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body's cap is applied by ReadBody, which keeps exactly kMaxBody bytes of an over-long
  // body for the handler to refuse; the parser's own limit would refuse it unanswered.
  parser_->body_limit(boost::none);
  head_bytes_ = 0;
  input_ = nullptr;
  last_chunk_ = nullptr;
  chunk_line_too_long_ = false;
  if (!on_chunk_) {
    on_chunk_ = [this](std::uint64_t size, std::string_view extensions,
                       boost::system::error_code& ec) { OnChunkLine(size, extensions, ec); };
  }
  parser_->on_chunk_header(on_chunk_);
}

RequestReader::Head RequestReader::ReadHead(Request& r) {
  if (!parser_->got_some()) SkipEmptyLines();
  if (head_bytes_ >= kHeaderLimit) return Head::kTooLarge;
  // Nothing yet, or only the CR of what may be another empty line.
  if (!parser_->got_some() && (Rest().empty() || Rest() == "\r")) return Head::kNeedMore;
  // The parser's own limit covers only the input of one call, and of that only the fields, not
  // what it has taken in from earlier calls: it is shown no more than what is left of the limit.
  const std::size_t window = std::min<std::size_t>(buffer_.size(), kHeaderLimit - head_bytes_);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(boost::asio::buffer(buffer_.data().data(), window), ec);
  buffer_.consume(used);
  head_bytes_ += used;
  if (ec == http::error::need_more) {
    // Everything buffered belongs to the unfinished head.
    if (head_bytes_ + buffer_.size() >= kHeaderLimit) return Head::kTooLarge;
    if (BareLineFeedBuffered()) return Head::kMalformed;
    return Head::kNeedMore;
  }
  if (ec == http::error::header_limit) return Head::kTooLarge;
  if (ec || !ReadRequest(parser_->get(), r) || !FramingUnderstood()) return Head::kMalformed;
  keep_alive_ = parser_->keep_alive();
  // A 1.0 client knows no interim answers: it would take the 100 for the answer itself.
  expects_continue_ =
      Version() >= 11 && beast::iequals(parser_->get()[http::field::expect], "100-continue");
  // A body is taken in as far as the buffer allows in one call.
  parser_->eager(true);
  return Head::kReady;
}

// An empty line before a request line is no error: a client may end a body with an extra line
// break. Each counts against the header's limit, so a stream of them ends there.
void RequestReader::SkipEmptyLines() {
  while (head_bytes_ < kHeaderLimit && Rest().starts_with("\r\n")) {
    buffer_.consume(2);
    head_bytes_ += 2;
  }
}

// The parser refuses most lines ended by a lone line feed at once, but waits for more after a
// field followed by one (CR LF LF), as if the header went on. The parser consumes only whole
// lines, each ended by CR LF, so a line feed at the start of what is left has no CR before it.
bool RequestReader::BareLineFeedBuffered() const {
  const std::string_view rest = Rest();
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos;
       at = rest.find('\n', at + 1)) {
    if (at == 0 || rest[at - 1] != '\r') return true;
  }
  return false;
}

// The parser reads a body as chunked when the last coding named is "chunked" and as no body at
// all for any other coding; both leave bytes that the client meant as body to be read as the
// next request. Only "chunked" alone is framed, and only on HTTP/1.1, where it is defined.
bool RequestReader::FramingUnderstood() const {
  const auto& message = parser_->get();
  auto [field, end] = message.equal_range(http::field::transfer_encoding);
  if (field == end) return true;
  if (!parser_->chunked() || message.version() < 11) return false;
  std::size_t codings = 0;
  for (; field != end; ++field) {
    const http::token_list list{field->value()};
    codings += static_cast<std::size_t>(std::distance(list.begin(), list.end()));
  }
  return codings == 1;
}

RequestReader::Body RequestReader::ReadBody(Request& r) {
  Parser& parser = *parser_;
  while (!parser.is_done()) {
    if (buffer_.size() == 0) return Body::kNeedMore;
    // The body goes straight into the request, one byte past the cap at most, so that an
    // over-long body shows.
    const std::size_t have = r.body.size();
    const std::size_t room = std::min(kMaxBody + 1 - have, buffer_.size());
    r.body.resize(have + room);
    parser.get().body().data = r.body.data() + have;
    parser.get().body().size = room;
    boost::system::error_code ec;
    input_ = static_cast<const char*>(buffer_.data().data());
    const std::size_t used = parser.put(buffer_.data(), ec);
    r.body.resize(have + room - parser.get().body().size);
    if (r.body.size() > kMaxBody) {
      buffer_.consume(used);
      r.body.resize(kMaxBody);
      r.body_too_large = true;
      return Body::kCut;
    }
    if (last_chunk_ != nullptr) return SkipTrailer(r);
    buffer_.consume(used);
    input_ = nullptr;
    if (chunk_line_too_long_ || (ec == http::error::need_more && PastChunkLimits())) {
      r.body_too_large = true;
      return Body::kCut;
    }
    if (ec == http::error::need_more) return Body::kNeedMore;
    if (ec && ec != http::error::need_buffer) return Body::kMalformed;
  }
  return Body::kDone;
}

// Called by the parser for each chunk line it has read whole, however long it is. The line
// starts with its size, the hex digits right before `extensions`, and the whole element is in
// the input of the current call: the parser consumes none of it before it has it all. For the
// last chunk that element is its line and the whole trailer section, which the parser is
// stopped before: SkipTrailer reads past it.
void RequestReader::OnChunkLine(std::uint64_t size, std::string_view extensions,
                                boost::system::error_code& ec) {
  const char* start = extensions.data();
  while (start > input_ && IsHexDigit(start[-1])) --start;
  const char* line_end = extensions.data() + extensions.size();  // at its CR LF
  // The last chunk's line too: sent in pieces, it meets the same limit before it is whole.
  if (static_cast<std::size_t>(line_end - start) + 2 > kChunkLineLimit) {
    chunk_line_too_long_ = true;
    ec = http::error::bad_chunk;  // stops the parser here
    return;
  }
  if (size == 0) {
    last_chunk_ = start;
    last_line_end_ = line_end;
    ec = http::error::end_of_chunk;  // stops the parser here
  }
}

// The trailer section is only read past, never parsed into the request: a field there comes
// after the request was judged by its header, and must not change how it is handled (a
// "Connection: close", a second "Content-Length"). It ends, as the parser would end it, at
// the first empty line, which the parser has seen before it called OnChunkLine.
RequestReader::Body RequestReader::SkipTrailer(Request& r) {
  const std::string_view rest = Rest();
  const std::size_t from = static_cast<std::size_t>(last_line_end_ - input_);
  const std::size_t found = rest.find("\r\n\r\n", from);
  if (found == std::string_view::npos) return Body::kMalformed;
  const std::size_t end = found + 4;
  const std::string_view section = rest.substr(from, end - from);
  const bool too_long = static_cast<std::size_t>(input_ + end - last_chunk_) > kTrailerLimit;
  bool bare_line_feed = false;
  for (std::size_t at = section.find('\n'); at != std::string_view::npos;
       at = section.find('\n', at + 1)) {
    bare_line_feed = bare_line_feed || at == 0 || section[at - 1] != '\r';
  }
  buffer_.consume(end);
  input_ = nullptr;
  last_chunk_ = nullptr;
  if (bare_line_feed) return Body::kMalformed;
  if (too_long) {
    r.body_too_large = true;
    return Body::kCut;
  }
  return Body::kDone;
}

// Called when the parser waits for a line's end inside a chunked body: everything buffered is
// then one unfinished element, either a chunk line (after the end of the chunk before it) or the
// last chunk's line with an unfinished trailer section.
bool RequestReader::PastChunkLimits() const {
  std::string_view rest = Rest();
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const bool trailer = rest.find('\n') != std::string_view::npos;
  return rest.size() >= (trailer ? kTrailerLimit : kChunkLineLimit);
}

}  // namespace localweb::internal
