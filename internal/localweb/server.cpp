// The HTTP/1.1 serving machinery: the listener, the accept loop, one coroutine per
// connection, and the orderly and forced ends. Asio and Beast stay inside this file.
//
// A connection's life reads top to bottom in Serve: wait for a request (idle), read its
// header, guard it, read its body, run its route, write the answer, repeat. Each time limit
// is set right before the operation it bounds.
#include "localweb/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "compat/compat.h"
#include "localweb/workers.h"
#include "platform/socket_options.h"

namespace localweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything runs on one io_context; naming its executor type, instead of the type-erased
// default, saves a wrapper on every operation and every coroutine step.
using Executor = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T, Executor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using Parser = http::request_parser<http::buffer_body>;

namespace {

constexpr auto kHeaderTimeout = 5s;    // request line and header fields
constexpr auto kRequestTimeout = 15s;  // the whole request, body included
constexpr auto kWriteTimeout = 180s;   // from the end of the header to the answer written
constexpr auto kIdleTimeout = 60s;     // a kept-alive connection waiting for its next request
constexpr auto kShutdownTimeout = 10s;
constexpr auto kLingerTimeout = 500ms;  // draining a client's input before closing
constexpr std::uint32_t kHeaderLimit = 8192;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// What a wait for a request reads at once: a browser's request header fits.
constexpr std::size_t kReadSize = 4096;

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  }
  return v6.is_loopback();
}

// A run of ASCII digits from 0 to 65535; empty text stands for 0, as in "127.0.0.1:". The
// system's resolver would take leading blanks or wrap a larger number around to another port.
bool IsPort(std::string_view port) {
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

std::string FormatAddress(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

class TcpListener : public Listener {
 public:
  TcpListener(std::shared_ptr<asio::io_context> io, tcp::acceptor acceptor, std::string addr)
      : io_(std::move(io)), acceptor_(std::move(acceptor)), addr_(std::move(addr)) {}

  const std::string& Addr() const override { return addr_; }

  void Close() override {
    closed_ = true;
    // Closed on the serving thread, which owns the acceptor; that also wakes a pending accept.
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }

  bool closed() const { return closed_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  const std::shared_ptr<asio::io_context>& io() const { return io_; }

 private:
  std::shared_ptr<asio::io_context> io_;  // declared first: outlives the acceptor
  tcp::acceptor acceptor_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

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

// A request the parser refused, as opposed to a client that went away or ran out of time.
bool IsMalformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// A blocking handler's request and answer, shared by its thread and its connection so that
// neither outlives what it uses.
struct Exchange {
  Request request;
  ResponseWriter response;
  std::mutex mu;
  bool done = false;
  bool failed = false;         // the handler threw
  std::function<void()> wake;  // set while the connection waits; cleared when it stops waiting
};

// One client connection. Its time limits share one timer that is only moved when a limit
// comes sooner than the timer is set for: a later limit is just written down, and the timer,
// when it goes off, waits on for the rest. Setting a limit for each step of each request thus
// costs nothing on the timer queue, and the limits still hold to the moment.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  // The connection is closed at `when` unless a later call moves it; Clock::time_point::max()
  // sets no limit.
  void ExpireAt(Clock::time_point when) {
    deadline = when;
    if (when < armed) Arm(when);
  }
  void ExpireAfter(Clock::duration d) { ExpireAt(Clock::now() + d); }

  void Arm(Clock::time_point when) {
    armed = when;
    timer.expires_at(when);  // an earlier wait ends as cancelled and is ignored
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->OnTimer();
    });
  }

  void OnTimer() {
    armed = Clock::time_point::max();
    if (deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) return Arm(deadline);
    // Closing ends whatever operation is waiting, with an error, as the limit requires.
    deadline = Clock::time_point::max();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  Socket socket;
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the timer goes off
  // Only touched on the serving thread:
  bool idle = false;         // waiting for a request's first byte
  bool input_ended = false;  // the client has sent all it will send (half-closed)
  std::mutex mu;
  platform::Context ctx = platform::Context::Background();  // of the running handler
};

class HttpServer {
 public:
  HttpServer(const Server& server, const Mux& routes, TcpListener& listener)
      : server_(server), routes_(routes), listener_(listener), io_(listener.io()) {}

  ~HttpServer() {
    io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  platform::Error Run(const platform::Context& shutdown);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::Error> result;
    bool stop_requested = false;
  };

  Task<platform::Error> AcceptLoop();
  Task<void> Serve(std::shared_ptr<Connection> conn);
  Task<boost::system::error_code> ReadBody(Connection& conn, beast::flat_buffer& buffer,
                                           Parser& parser, Request& request);
  // False when the handler failed.
  Task<bool> RunOnOwnThread(Connection& conn, beast::flat_buffer& buffer, Handler handler,
                            Request& request, ResponseWriter& response);
  Task<void> WriteBare(Connection& conn, http::status status);

  void ForEachConnection(const std::function<void(Connection&)>& f);

  const Server& server_;
  const Mux& routes_;
  TcpListener& listener_;
  std::shared_ptr<asio::io_context> io_;
  std::thread thread_;
  std::atomic<bool> shutting_down_{false};
  internal::Workers workers_;  // runs the handlers that may wait

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
};

platform::Error HttpServer::Run(const platform::Context& shutdown) {
  auto slot = std::make_shared<Slot>();
  auto stop_watch = shutdown.OnDone([slot] {
    {
      std::lock_guard lock(slot->mu);
      slot->stop_requested = true;
    }
    slot->cv.notify_all();
  });
  asio::co_spawn(io_->get_executor(), AcceptLoop(),
                 [slot](std::exception_ptr failure, platform::Error result) {
                   {
                     std::lock_guard lock(slot->mu);
                     slot->result = failure ? platform::Error("accept loop failed") : result;
                   }
                   slot->cv.notify_all();
                 });
  // One thread serves every connection: the page has one browser, and a handler that waits
  // runs on a thread of its own (RunOnOwnThread), so nothing here ever blocks it.
  thread_ = std::thread([io = io_] { io->run(); });

  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result || slot->stop_requested; });
  if (slot->result) return *slot->result;
  lock.unlock();

  // Orderly stop: no new connections, idle ones closed at once, busy ones closed as soon as
  // their answer is written (Serve checks shutting_down_ before waiting again).
  shutting_down_ = true;
  listener_.Close();
  ForEachConnection([](Connection& conn) {
    if (conn.idle) conn.socket.close();
  });

  const auto deadline = Clock::now() + kShutdownTimeout;
  {
    std::unique_lock conns_lock(conns_mu_);
    if (!conns_cv_.wait_until(conns_lock, deadline, [&] { return conns_.empty(); })) {
      conns_lock.unlock();
      // Out of time: drop every connection and tell the handlers still running.
      ForEachConnection([](Connection& conn) {
        conn.socket.close();
        std::lock_guard ctx_lock(conn.mu);
        conn.ctx.Cancel();
      });
      return platform::Error(platform::make_error_code(platform::ContextErrc::kDeadlineExceeded));
    }
  }
  lock.lock();
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return *slot->result;
}

void HttpServer::ForEachConnection(const std::function<void(Connection&)>& f) {
  std::lock_guard lock(conns_mu_);
  for (const std::shared_ptr<Connection>& conn : conns_) {
    asio::post(conn->socket.get_executor(), [conn, f] { f(*conn); });
  }
}

Task<platform::Error> HttpServer::AcceptLoop() {
  auto backoff = 5ms;
  for (;;) {
    auto [ec, socket] = co_await listener_.acceptor().async_accept(io_->get_executor(), kNoThrow);
    if (!ec) {
      backoff = 5ms;
      platform::KeepFromChildren(socket.native_handle());
      // Answers are first tried at once and only waited for when the system cannot take them.
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(conns_mu_);
        conns_.insert(conn);
      }
      asio::co_spawn(io_->get_executor(), Serve(conn), asio::detached);
      continue;
    }
    if (shutting_down_) co_return platform::Error(Errc::kServerClosed);
    if (listener_.closed()) {
      co_return platform::Error::Wrap("accept tcp " + listener_.Addr() + ": " +
                                          make_error_code(Errc::kClosedConnection).message(),
                                      platform::Error(Errc::kClosedConnection));
    }
    // Anything else (out of descriptors or memory, a connection reset before it was taken)
    // passes: wait a little and keep serving rather than end the page under its user.
    Timer pause(io_->get_executor(), backoff);
    co_await pause.async_wait(kNoThrow);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  }
}

namespace {

// Fills `r` from a parsed request header, reusing the room its texts have from the last
// request on the connection. False when the header breaks a rule of HTTP/1.1 about the host
// or the target.
bool ReadRequest(const Parser::value_type& message, Request& r) {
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

}  // namespace

Task<void> HttpServer::Serve(std::shared_ptr<Connection> conn) {
  Socket& socket = conn->socket;
  // Kept from one request to the next, with the room they grew to.
  beast::flat_buffer buffer;
  Request request;
  ResponseWriter response;
  std::string head;
  auto start = Clock::now();  // the first request's time runs from the accept
  bool unread_input = false;  // the client may still be sending when we close
  try {
    for (bool first = true;; first = false) {
      // Waiting for a request's first byte counts as idle, so an orderly stop need not wait
      // for connections that browsers open ahead of use.
      if (buffer.size() == 0) {
        conn->idle = true;
        if (shutting_down_) break;
        conn->ExpireAt(first ? start + kHeaderTimeout : Clock::now() + kIdleTimeout);
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), kNoThrow);
        if (ec) break;
        buffer.commit(n);
      }
      conn->idle = false;
      if (!first) start = Clock::now();  // also when the request was already buffered

      // The header is parsed from what has come; only an incomplete one waits for more.
      Parser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // Decode applies the cap; see ReadBody
      boost::system::error_code read_ec;
      for (;;) {
        buffer.consume(parser.put(buffer.data(), read_ec));
        if (read_ec != http::error::need_more) break;
        conn->ExpireAt(start + kHeaderTimeout);
        auto [ec, n] = co_await socket.async_read_some(
            buffer.prepare(std::max<std::size_t>(kReadSize, buffer.capacity() - buffer.size())),
            kNoThrow);
        buffer.commit(n);
        if (ec) {
          read_ec = ec;  // the client went away or ran out of time: nobody to answer
          break;
        }
      }
      if (read_ec) {
        if (read_ec == http::error::header_limit) {
          co_await WriteBare(*conn, http::status::request_header_fields_too_large);
          unread_input = true;
        } else if (IsMalformed(read_ec)) {
          co_await WriteBare(*conn, http::status::bad_request);
          unread_input = true;
        }
        break;
      }
      const auto header_read = Clock::now();
      const auto& message = parser.get();

      if (!ReadRequest(message, request)) {
        co_await WriteBare(*conn, http::status::bad_request);
        unread_input = !parser.is_done();
        break;
      }

      response.Reset();
      bool body_read = parser.is_done();
      if (server_.Guard(request, response)) {
        if (!body_read) {
          conn->ExpireAt(start + kRequestTimeout);
          boost::system::error_code ec = co_await ReadBody(*conn, buffer, parser, request);
          if (ec) break;  // the client went away or ran out of time: nobody to answer
          body_read = parser.is_done();
        }
        // No limit runs while a handler works: nothing waits on the connection meanwhile.
        conn->ExpireAt(Clock::time_point::max());
        const Mux::Route& route = routes_.Find(request);
        if (route.runs == Runs::kInline) {
          route.handler(response, request);
        } else if (!co_await RunOnOwnThread(*conn, buffer, route.handler, request, response)) {
          break;  // the handler failed: no answer at all rather than a half-made one
        }
      }

      // An unread body would be taken for the next request, so such a connection ends here.
      const bool keep_alive = message.keep_alive() && body_read && !response.close() &&
                              !conn->input_ended && !shutting_down_;
      // The answer goes out as one write of its head and body, at once when the system takes
      // it all, as it does for a small answer to a client that reads.
      WriteHead(response, message.version(), keep_alive, head);
      const std::string_view body =
          request.method == "HEAD" ? std::string_view() : std::string_view(response.body());
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> out(
          std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)});
      conn->ExpireAt(header_read + kWriteTimeout);
      boost::system::error_code write_ec;
      out.consume(socket.write_some(out, write_ec));
      if (write_ec == asio::error::would_block) write_ec = {};
      if (!write_ec && beast::buffer_bytes(out) > 0) {
        std::tie(write_ec, std::ignore) = co_await asio::async_write(socket, out, kNoThrow);
      }
      unread_input = !body_read && !conn->input_ended;
      if (write_ec || !keep_alive) break;
    }
  } catch (...) {
    // A handler failed unexpectedly: drop this connection and keep serving the others.
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input) {
    // Closing with unread input would reset the connection and could destroy the answer
    // before the client reads it; take in what still comes, for a moment, first.
    conn->ExpireAfter(kLingerTimeout);
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
  }
  socket.close(ignored);
  conn->timer.cancel();  // lets the connection go now rather than when the timer goes off
  {
    std::lock_guard lock(conns_mu_);
    conns_.erase(conn);
  }
  conns_cv_.notify_all();
}

Task<boost::system::error_code> HttpServer::ReadBody(Connection& conn, beast::flat_buffer& buffer,
                                                     Parser& parser, Request& request) {
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    auto [ec, n] = co_await http::async_write(conn.socket, go_on, kNoThrow);
    if (ec) co_return ec;
  }
  char chunk[16384];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [ec, n] = co_await http::async_read(conn.socket, buffer, parser, kNoThrow);
    if (ec && ec != http::error::need_buffer) co_return ec;
    const std::size_t got = sizeof chunk - parser.get().body().size;
    if (request.body.size() + got > kMaxBody) {
      // Keep exactly the cap; the rest stays unread and the connection closes after answering.
      request.body.append(chunk, kMaxBody - request.body.size());
      request.body_too_large = true;
      co_return boost::system::error_code{};
    }
    request.body.append(chunk, got);
  }
  co_return boost::system::error_code{};
}

Task<bool> HttpServer::RunOnOwnThread(Connection& conn, beast::flat_buffer& buffer, Handler handler,
                                      Request& request, ResponseWriter& response) {
  auto exchange = std::make_shared<Exchange>();
  exchange->request = std::move(request);
  // The handler adds to the answer the guard has prepared, security headers included.
  exchange->response = std::move(response);
  const platform::Context ctx = platform::Context::Background().WithCancel();
  exchange->request.ctx = ctx;
  {
    std::lock_guard lock(conn.mu);
    conn.ctx = ctx;
  }

  // The handler thread wakes this coroutine through `finished`. It only holds it weakly: the
  // wake-up may still be queued when this coroutine has moved on or been destroyed.
  auto executor = co_await asio::this_coro::executor;
  auto finished = std::make_shared<Timer>(executor, Clock::time_point::max());
  {
    std::lock_guard lock(exchange->mu);
    exchange->wake = [executor, weak = std::weak_ptr(finished)] {
      asio::post(executor, [weak] {
        // An expiry in the past also completes a wait that starts only after this runs.
        if (auto timer = weak.lock()) timer->expires_at(Clock::time_point::min());
      });
    };
  }
  // However this coroutine ends (even destroyed with the io_context), the handler thread must
  // not post to the executor afterwards.
  struct StopWaking {
    Exchange& exchange;
    ~StopWaking() {
      std::lock_guard lock(exchange.mu);
      exchange.wake = nullptr;
    }
  } stop_waking{*exchange};

  workers_.Run([exchange, handler = std::move(handler)] {
    bool failed = false;
    try {
      handler(exchange->response, exchange->request);
    } catch (...) {
      failed = true;
    }
    std::lock_guard lock(exchange->mu);
    exchange->done = true;
    exchange->failed = failed;
    if (exchange->wake) exchange->wake();
  });

  bool done = false;
  {
    std::lock_guard lock(exchange->mu);
    done = exchange->done;
  }
  if (!done) {
    // Meanwhile, watch the client: if it closes its connection, the handler's context ends so
    // that the work done for it stops. Bytes of a pipelined next request are kept.
    // Both results are looked at: a read that finished alongside the wake-up may hold bytes.
    auto [order, wait_ec, read_ec, n] =
        co_await asio::experimental::make_parallel_group(
            finished->async_wait(asio::deferred),
            conn.socket.async_read_some(buffer.prepare(1024), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    if (n > 0) {
      buffer.commit(n);
    } else if (read_ec && read_ec != asio::error::operation_aborted) {
      // The end of the client's input comes only once: the reactor will not report it to a
      // later read, so the connection must remember it and close after the answer.
      conn.input_ended = true;
      ctx.Cancel();
    }
    {
      std::lock_guard lock(exchange->mu);
      done = exchange->done;
    }
    if (!done) co_await finished->async_wait(kNoThrow);
  }
  {
    std::lock_guard lock(conn.mu);
    conn.ctx = platform::Context::Background();
  }
  request = std::move(exchange->request);
  response = std::move(exchange->response);
  co_return !exchange->failed;
}

Task<void> HttpServer::WriteBare(Connection& conn, http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  conn.ExpireAfter(kHeaderTimeout);
  co_await http::async_write(conn.socket, res, kNoThrow);
}

Server::Server() = default;
Server::~Server() = default;

platform::Error Server::ServeUntil(const Mux& routes, const platform::Context& shutdown) {
  auto& listener = static_cast<TcpListener&>(*Listener);
  HTTP = std::make_unique<HttpServer>(*this, routes, listener);
  return HTTP->Run(shutdown);
}

platform::Result<std::unique_ptr<Server>> New(std::string_view listen) {
  std::string host, port;
  if (platform::Error err = SplitHostPort(listen, &host, &port)) return {nullptr, err};
  boost::system::error_code ec;
  // Zones ("%eth0") name an interface, which a loopback listener never needs.
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || host.find('%') != std::string::npos || !IsLoopback(address)) {
    return {nullptr, platform::Error("listen must be a loopback IP")};
  }

  if (!IsPort(port)) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": invalid port")};
  }

  auto io = std::make_shared<asio::io_context>(1);  // run by one thread; see Run
  tcp::resolver resolver(*io);
  auto endpoints = resolver.resolve(host, port.empty() ? "0" : port,
                                    tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": " + ec.message())};
  }
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  // An IPv4-mapped address is served as the IPv4 address it stands for, so that the page's
  // address is written the way browsers write it back in the Host header.
  if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
    endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()));
  }
  tcp::acceptor acceptor(*io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    platform::PrepareListener(acceptor.native_handle());
    platform::KeepFromChildren(acceptor.native_handle());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return {nullptr, platform::Error("listen tcp " + std::string(listen) + ": " + ec.message(),
                                     std::error_code(ec.value(), std::system_category()))};
  }

  auto [token, err] = compat::Secret();
  if (err) return {nullptr, err};  // the acceptor closes as it goes out of scope

  auto server = std::make_unique<Server>();
  const std::string addr = FormatAddress(acceptor.local_endpoint());
  server->Listener = std::make_unique<TcpListener>(io, std::move(acceptor), addr);
  server->Token = std::move(token);
  server->Origin = "http://" + addr;
  server->URL = server->Origin + "/#" + server->Token;
  return {std::move(server), {}};
}

}  // namespace localweb
