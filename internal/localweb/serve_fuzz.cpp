// Feeds raw bytes, as a client would send them on one connection, through the serving loop's
// steps: the request framing (chunked bodies included), the guard, the route table and the
// JSON exchange, answer after answer while the connection would be kept. The first byte sets
// how many bytes each read brings (0: all at once), as the network would cut them up.
//
// It must never crash, never hold more input than the framing limits allow, never take in more
// than kHeaderLimit bytes of a request's head over all its reads, never hand a route more than
// kMaxBody bytes of body, and always write a well-formed answer head.
//
// Its seeds, five hand-written requests, are in serve_fuzz.seeds beside this file; give that
// folder after the corpus folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "localweb/framing.h"
#include "localweb/server.h"

// The serving machinery itself (serve.cpp) is not in this program, so a Server here has none:
// it only guards.
namespace localweb {
class HttpServer {};
Server::Server() = default;
Server::~Server() = default;
}  // namespace localweb

namespace {

using localweb::internal::RequestReader;

class FixedListener : public localweb::Listener {
 public:
  const std::string& Addr() const override { return addr_; }
  void Close() override {}

 private:
  std::string addr_ = "127.0.0.1:5000";
};

// Never more than one unfinished header, chunk line or trailer section is held before more is
// read.
constexpr std::size_t kMostBufferedBeforeARead =
    std::max({std::size_t{localweb::internal::kHeaderLimit}, localweb::internal::kChunkLineLimit,
              localweb::internal::kTrailerLimit});

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto* server = [] {
    auto* s = new localweb::Server();
    s->Listener = std::make_unique<FixedListener>();
    s->Token = "t";
    s->Origin = "http://127.0.0.1:5000";
    s->URL = s->Origin + "/#t";
    return s;
  }();
  static const auto* routes = [] {
    auto* m = new localweb::Mux();
    m->Handle("/api/login", [](localweb::ResponseWriter& w, localweb::Request& r) {
      std::string vin;
      const platform::json::Field fields[] = {{"vin", &vin}};
      platform::Error err = localweb::Decode(w, r, fields);
      Check(!err || err.Text().starts_with("invalid_request"));
      Check(!r.body_too_large || err);
      localweb::JSON(w, err ? std::nullopt : std::optional<std::string>("{}"), err);
    });
    m->Handle("/", [](localweb::ResponseWriter& w, localweb::Request& r) {
      w.Write(std::to_string(r.body.size()));
    });
    return m;
  }();

  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::size_t at = 1;
  RequestReader reader;
  // A read of the next piece; false at the end of the input, when the client has gone.
  const auto read = [&] {
    Check(reader.Buffered() < kMostBufferedBeforeARead);
    if (at == size) return false;
    const std::size_t n = std::min(piece, size - at);
    auto room = reader.Room(n);
    Check(room.size() >= n);
    std::memcpy(room.data(), data + at, n);
    reader.Commit(n);
    at += n;
    return true;
  };

  localweb::Request request;
  std::string head;
  for (;;) {
    if (reader.Buffered() == 0 && !read()) break;
    reader.Start();
    RequestReader::Head got_head;
    while ((got_head = reader.ReadHead(request)) == RequestReader::Head::kNeedMore) {
      Check(reader.HeadBytes() <= localweb::internal::kHeaderLimit);
      if (!read()) return 0;
    }
    Check(reader.HeadBytes() <= localweb::internal::kHeaderLimit);
    if (got_head != RequestReader::Head::kReady) break;  // answered bare, then closed

    localweb::ResponseWriter response;
    bool body_read = reader.BodyDone();
    if (server->Guard(request, response)) {
      if (!body_read) {
        RequestReader::Body got_body;
        while ((got_body = reader.ReadBody(request)) == RequestReader::Body::kNeedMore) {
          if (!read()) return 0;
        }
        if (got_body == RequestReader::Body::kMalformed) break;
        Check((got_body == RequestReader::Body::kCut) == request.body_too_large);
        body_read = got_body == RequestReader::Body::kDone;
      }
      Check(request.body.size() <= localweb::kMaxBody);
      routes->Find(request).handler(response, request);
    }
    const bool keep_alive = reader.KeepAlive() && body_read && !response.close();
    localweb::internal::WriteHead(response, reader.Version(), keep_alive, head);
    Check(head.starts_with("HTTP/1.") && head.ends_with("\r\n\r\n"));
    Check(head.find("\r\n\r\n") == head.size() - 4);
    if (!keep_alive) break;
  }
  return 0;
}
