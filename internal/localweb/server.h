// The launcher's page server: plain HTTP/1.1 on a loopback address, guarded by a per-run
// session token, and the strict JSON exchange of its API.
//
//   auto [server, err] = localweb::New("127.0.0.1:0");     // listening, not yet serving
//   std::cout << server->URL << "\n";                       // http://127.0.0.1:PORT/#TOKEN
//   localweb::Mux routes;
//   routes.Handle("/api/shutdown", OnShutdown, localweb::Runs::kOwnThread);
//   platform::Error why = server->ServeUntil(routes, shutdown);   // blocks
//
// Every request passes `Guard` before the routes: security headers on every answer, the host
// must be the listening address, an origin must be the server's own, and paths under "/api/"
// need the session token, POST and a JSON body. Handlers read bodies through `Decode` and
// answer once through `JSON`.
//
// Nothing in this header exposes the networking library; it stays inside the package.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace localweb {

// Why serving ended, and the body cap, as error kinds a caller can test with Error::Is.
enum class Errc {
  kServerClosed = 1,  // serving ended after an orderly shutdown
  kClosedConnection,  // the listener was closed under the accept loop
  kBodyTooLarge,      // a request body went past the cap
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// Largest request body the server reads; one byte more fails `Decode`.
inline constexpr std::size_t kMaxBody = 131072;

using HeaderField = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // the request target as received
  std::string path;    // its path, percent-decoded
  std::string query;   // its raw query, without "?"
  // The Host header as sent, or the host and port of an absolute-form target.
  std::string host;
  std::vector<HeaderField> headers;
  // At most kMaxBody bytes; `body_too_large` says that more was sent.
  std::string body;
  bool body_too_large = false;
  // Ends when the client's connection closes or the server is closed by force. Handlers that
  // run inline on the server's threads get one that never ends.
  platform::Context ctx = platform::Context::Background();

  // The first value of the header `name` (letter case ignored), or empty text.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The answer being prepared. It is sent whole after the handler returns, so headers and
// status may change until then.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(ResponseWriter&& other) noexcept { *this = std::move(other); }
  ResponseWriter& operator=(ResponseWriter&& other) noexcept;

  // Replaces every earlier value of `name`.
  void SetHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);
  std::string_view GetHeader(std::string_view name) const;
  void SetStatus(int status) { status_ = status; }
  void Write(std::string_view bytes) { body_.append(bytes); }
  // Ends the connection after this answer.
  void CloseAfter() { close_ = true; }

  int status() const { return status_; }
  // In the order they were first set.
  std::span<const HeaderField> headers() const { return {fields_.data(), count_}; }
  const std::string& body() const { return body_; }
  bool close() const { return close_; }

 private:
  friend class HttpServer;
  // Makes the writer new for the next request on its connection. The texts it holds keep
  // their room, so a connection's answers after its first allocate nothing.
  void Reset();
  // Unsets every field named `name` from index `from` on.
  void Drop(std::ptrdiff_t from, std::string_view name);

  int status_ = 200;
  // Only the first count_ are set; the rest are kept for their room.
  std::vector<HeaderField> fields_;
  std::size_t count_ = 0;
  std::string body_;
  bool close_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Answers 404 with a short plain-text body, as for any path nobody serves.
void NotFound(ResponseWriter& w, Request& r);

// Where a route's handler runs. Quick handlers (page files) run on the server's own threads;
// handlers that may wait (the network, a process) get a thread of their own so they never
// hold up other connections, and a context that ends when their client goes away.
enum class Runs { kInline, kOwnThread };

// The route table: exact paths, with "/" taking every path no other row matches. A request
// path that is not clean (doubled slashes, "." or ".." segments) is not dispatched but
// redirected with 307 to its cleaned form and the same query, so it passes the guard again.
class Mux {
 public:
  struct Route {
    Handler handler;
    Runs runs = Runs::kInline;
  };

  void Handle(std::string path, Handler handler, Runs runs = Runs::kInline);
  // The route for `request`; for an unclean path, an inline route that writes the redirect.
  const Route& Find(const Request& request) const;

 private:
  std::vector<std::pair<std::string, Route>> routes_;
  Route fallback_;
};

// The path with repeated slashes collapsed and "." and ".." resolved; a trailing slash stays.
std::string CleanPath(std::string_view path);

// The bound listening socket. Close may be called from any thread, at any time.
class Listener {
 public:
  virtual ~Listener() = default;
  // The listening address: IP literal, colon, port; IPv6 inside square brackets.
  virtual const std::string& Addr() const = 0;
  virtual void Close() = 0;
};

class HttpServer;  // the serving machinery, made by ServeUntil

struct Server {
  std::unique_ptr<localweb::Listener> Listener;
  std::unique_ptr<HttpServer> HTTP;
  std::string URL;     // Origin + "/#" + Token
  std::string Token;   // the session token
  std::string Origin;  // "http://" + the listening address

  Server();
  ~Server();

  // Serves `routes` behind the guard until serving ends by itself or `shutdown` ends. After
  // a requested stop that finished within 10 s the result has the kind kServerClosed; after
  // the listener was closed by someone else, kClosedConnection; when the orderly stop ran out
  // of time, the connections are dropped and the result is "context deadline exceeded".
  platform::Error ServeUntil(const Mux& routes, const platform::Context& shutdown);

  // Sets the security headers on `w` and checks `r`. On a refusal it writes the refusal
  // answer to `w` and returns false; the request must then go no further.
  bool Guard(const Request& r, ResponseWriter& w) const;
};

// Binds a listener to `listen` ("host:port", the host a loopback IP literal) and makes the
// session token. Fails with the host/port splitting error, "listen must be a loopback IP",
// the system's listening error, or the random source's error.
platform::Result<std::unique_ptr<Server>> New(std::string_view listen);

// Splits "host:port" or "[host]:port".
platform::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// Reads `r`'s body strictly into `target`: one JSON value, no unknown member. On failure
// returns an error whose text begins with "invalid_request"; a body past the cap also makes
// `w` close the connection after the answer.
platform::Error Decode(ResponseWriter& w, const Request& r,
                       std::span<const platform::json::Field> target);

// Writes the whole API answer: `result` (compact JSON text, or none) with status 200, or,
// when `err` is set, status 400 with {"error":<err text>,"result":<result or null>}.
void JSON(ResponseWriter& w, const std::optional<std::string>& result, const platform::Error& err);

}  // namespace localweb

template <>
struct std::is_error_code_enum<localweb::Errc> : std::true_type {};
