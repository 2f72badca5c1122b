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

// The percent-decoded path. Most paths hold no escape and are taken as they are.
void AssignPath(boost::urls::pct_string_view encoded, std::string& path) {
  if (encoded.find('%') == std::string_view::npos) {
    path.assign(encoded.data(), encoded.size());
  } else {
    path = encoded.decode();
  }
}

// Fills the target parts of `r`, and its host for an absolute-form target. False when the
// target cannot be parsed.
bool ParseTarget(std::string_view target, Request& r) {
  r.target.assign(target);
  r.query.clear();
  if (target.starts_with('/')) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return false;
    AssignPath(url->encoded_path(), r.path);
    r.query.assign(url->encoded_query());
    return true;
  }
  if (target == "*") {
    r.path = "*";
    return true;
  }
  // An absolute-form target names the host itself; it takes the Host header's place.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return false;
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
  return hosts <= 1 && (hosts == 1 || message.version() < 11) && ParseTarget(message.target(), r);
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
}

RequestReader::Head RequestReader::ReadHead(Request& r) {
  boost::system::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more) return Head::kNeedMore;
  if (ec == http::error::header_limit) return Head::kTooLarge;
  if (ec || !ReadRequest(parser_->get(), r) || !FramingUnderstood()) return Head::kMalformed;
  // A body is taken in as far as the buffer allows in one call.
  parser_->eager(true);
  return Head::kReady;
}

bool RequestReader::ExpectsContinue() const {
  return beast::iequals(parser_->get()[http::field::expect], "100-continue");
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
    buffer_.consume(parser.put(buffer_.data(), ec));
    r.body.resize(have + room - parser.get().body().size);
    if (r.body.size() > kMaxBody) {
      r.body.resize(kMaxBody);
      r.body_too_large = true;
      return Body::kCut;
    }
    if (ec == http::error::need_more) {
      if (!PastChunkLimits()) return Body::kNeedMore;
      r.body_too_large = true;
      return Body::kCut;
    }
    if (ec && ec != http::error::need_buffer) return Body::kMalformed;
  }
  return Body::kDone;
}

// Called when the parser waits for a line's end inside a chunked body: everything buffered is
// then one unfinished element, either a chunk line (after the end of the chunk before it) or the
// last chunk's line with an unfinished trailer section.
bool RequestReader::PastChunkLimits() const {
  std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const bool trailer = rest.find('\n') != std::string_view::npos;
  return rest.size() >= (trailer ? kTrailerLimit : kChunkLineLimit);
}

}  // namespace localweb::internal
