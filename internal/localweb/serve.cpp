// The serving loop: the accept loop, one coroutine per connection, handlers that may wait on
// threads of their own, and the orderly and forced ends. Asio and Beast stay inside the
// package.
//
// A connection's life reads top to bottom in Serve, one named step after another: wait for a
// request (idle), read its head, guard it, read its body, answer, repeat; then linger. Each
// time limit is set right before the operation it bounds.
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "localweb/connection.h"
#include "localweb/framing.h"
#include "localweb/listener.h"
#include "localweb/server.h"
#include "localweb/time_limits.h"
#include "localweb/workers.h"
#include "platform/socket_options.h"

namespace localweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using internal::Clock;
using internal::Connection;
using internal::Executor;
using internal::RequestReader;
using internal::Socket;
using internal::Timer;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

template <class T>
using Task = asio::awaitable<T, Executor>;

namespace {

constexpr auto kHeaderTimeout = 5s;    // request line and header fields
constexpr auto kRequestTimeout = 15s;  // the whole request, body included
constexpr auto kWriteTimeout = 180s;   // from the end of the header to the answer written
constexpr auto kIdleTimeout = 60s;     // a kept-alive connection waiting for its next request
constexpr auto kShutdownTimeout = 10s;
constexpr auto kLingerTimeout = 500ms;  // draining a client's input before closing
// Descriptors the accept loop leaves to the rest of the process.
constexpr int kDescriptorReserve = 16;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// What a wait for a request reads at once: a browser's request header fits.
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16384;
// What is read ahead of the next request while a handler waits: the largest request fits.
// Past it the client is held up by its connection's flow control, and a close is seen only
// once the handler has returned.
constexpr std::size_t kReadAheadLimit = internal::kHeaderLimit + kMaxBody;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A blocking handler's request and answer, shared by its thread and its connection so that
// neither outlives what it uses.
struct Exchange {
  Request request;
  ResponseWriter response;
  std::mutex mu;
  bool done = false;
  bool failed = false;         // the handler threw
  std::function<void()> wake;  // set while the connection waits; cleared when it stops waiting

  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The stated limits, as this build runs them.
constexpr Clock::duration Limit(Clock::duration stated) {
  return stated / internal::kTimeLimitDivisor;
}

}  // namespace

class HttpServer {
 public:
  HttpServer(const Server& server, const Mux& routes, internal::TcpListener& listener)
      : server_(server), routes_(routes), listener_(listener), io_(listener.io()) {}

  // Ends the serving thread first: what runs there uses this object.
  ~HttpServer() { listener_.StopThread(); }

  platform::Error Run(const platform::Context& shutdown);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::Error> result;
    bool stop_requested = false;
  };

  struct Session;
  // How a step that reads ended.
  enum class Read {
    kDone,     // read; the connection goes on to the next step
    kGone,     // the client went away or ran out of time: nobody to answer
    kRefused,  // answered bare (refused, or its handler failed); the connection ends
  };

  Task<platform::Error> AcceptLoop();
  void Adopt(Socket socket);
  Task<void> Serve(std::shared_ptr<Connection> conn);
  Task<bool> WaitForRequest(Session& s, bool first);
  Task<Read> ReadHead(Session& s);
  Task<Read> ReadBody(Session& s);
  Task<Read> Answer(Session& s);
  Task<bool> WriteAnswer(Session& s, bool keep_alive);
  Task<void> Linger(Connection& conn, bool answered);
  // False when the handler failed.
  Task<bool> RunOnOwnThread(Connection& conn, RequestReader& reader, Handler handler,
                            Request& request, ResponseWriter& response);
  Task<void> WriteBare(Connection& conn, http::status status);

  void ForEachConnection(const std::function<void(Connection&)>& f);

  const Server& server_;
  const Mux& routes_;
  internal::TcpListener& listener_;
  std::shared_ptr<asio::io_context> io_;
  std::atomic<bool> shutting_down_{false};
  internal::Workers workers_;  // runs the handlers that may wait

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
};

// A connection's state from one request to the next: what each step of Serve reads and writes.
// The texts and buffers keep the room they grew to.
struct HttpServer::Session {
  explicit Session(std::shared_ptr<Connection> c) : conn(std::move(c)) {}

  std::shared_ptr<Connection> conn;
  RequestReader reader;
  Request request;
  ResponseWriter response;
  std::string head;                        // the answer's head
  Clock::time_point start = Clock::now();  // of reading the request; the first's at the accept
  Clock::time_point header_read;           // when the request's header was complete
  bool body_read = false;                  // the whole body is read, none left on the wire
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
  // One thread serves every connection: the listener's, made with it by New. The page has one
  // browser, and a handler that waits runs on a thread of its own (RunOnOwnThread), so nothing
  // here ever blocks it.
  asio::co_spawn(io_->get_executor(), AcceptLoop(),
                 [slot](const std::exception_ptr& failure, platform::Error result) {
                   {
                     std::lock_guard lock(slot->mu);
                     slot->result =
                         failure ? platform::Error("accept loop failed") : std::move(result);
                   }
                   slot->cv.notify_all();
                 });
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
    // A connection is taken only while descriptors to spare remain beyond it: a local program
    // that fills the table with idle connections must not leave the launcher unable to start or
    // clean up after the editor. The others wait in the listener's queue meanwhile.
    if (platform::CanOpenMore(kDescriptorReserve + 1)) {
      auto [ec, socket] = co_await listener_.acceptor().async_accept(io_->get_executor(), kNoThrow);
      if (!ec) {
        backoff = 5ms;
        Adopt(std::move(socket));
        continue;
      }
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

void HttpServer::Adopt(Socket socket) {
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
}

// A connection's life: wait for a request, read its head, guard it, read its body, answer,
// and again while the connection is kept; then linger and close.
Task<void> HttpServer::Serve(std::shared_ptr<Connection> conn) {
  Session s(conn);
  bool answered = false;  // the connection ends after an answer that went out
  try {
    for (bool first = true;; first = false) {
      if (!co_await WaitForRequest(s, first)) break;
      if (!first) s.start = Clock::now();  // also when the request was already buffered
      Read got = co_await ReadHead(s);
      if (got == Read::kDone && server_.Guard(s.request, s.response)) {
        got = co_await ReadBody(s);
        if (got == Read::kDone) got = co_await Answer(s);
      }
      if (got != Read::kDone) {
        answered = got == Read::kRefused;
        break;
      }
      // An unread body would be taken for the next request, so such a connection ends here.
      const bool keep_alive = s.reader.KeepAlive() && s.body_read && !s.response.close() &&
                              !conn->input_ended && !shutting_down_;
      if (!co_await WriteAnswer(s, keep_alive)) break;
      if (!keep_alive) {
        answered = true;
        break;
      }
    }
  } catch (...) {
    // A handler failed unexpectedly: drop this connection and keep serving the others.
  }
  co_await Linger(*conn, answered);
  boost::system::error_code ignored;
  conn->socket.close(ignored);
  conn->timer.cancel();  // lets the connection go now rather than when the timer goes off
  {
    std::lock_guard lock(conns_mu_);
    conns_.erase(conn);
  }
  conns_cv_.notify_all();
}

// Waiting for a request's first byte counts as idle, so an orderly stop need not wait for
// connections that browsers open ahead of use. The first request's wait runs from the accept
// and counts against its header limit. False when the connection is to end without a word.
Task<bool> HttpServer::WaitForRequest(Session& s, bool first) {
  Connection& conn = *s.conn;
  if (s.reader.Buffered() == 0) {
    conn.idle = true;
    if (shutting_down_) co_return false;
    conn.ExpireAt(first ? s.start + Limit(kHeaderTimeout) : Clock::now() + Limit(kIdleTimeout));
    auto [ec, n] = co_await conn.socket.async_read_some(s.reader.Room(kReadSize), kNoThrow);
    if (ec) co_return false;
    s.reader.Commit(n);
  }
  conn.idle = false;
  co_return true;
}

// The header is parsed from what has come; only an incomplete one waits for more.
Task<HttpServer::Read> HttpServer::ReadHead(Session& s) {
  using Head = RequestReader::Head;
  Connection& conn = *s.conn;
  s.reader.Start();
  Head got = s.reader.ReadHead(s.request);
  while (got == Head::kNeedMore) {
    conn.ExpireAt(s.start + Limit(kHeaderTimeout));
    auto [ec, n] = co_await conn.socket.async_read_some(s.reader.Room(kReadSize), kNoThrow);
    if (ec) co_return Read::kGone;  // the client went away or ran out of time
    s.reader.Commit(n);
    got = s.reader.ReadHead(s.request);
  }
  if (got != Head::kReady) {
    co_await WriteBare(conn, got == Head::kTooLarge ? http::status::request_header_fields_too_large
                                                    : http::status::bad_request);
    co_return Read::kRefused;
  }
  s.header_read = Clock::now();
  s.body_read = s.reader.BodyDone();
  s.response.Reset();
  co_return Read::kDone;
}

Task<HttpServer::Read> HttpServer::ReadBody(Session& s) {
  using Body = RequestReader::Body;
  if (s.body_read) co_return Read::kDone;
  Connection& conn = *s.conn;
  conn.ExpireAt(s.start + Limit(kRequestTimeout));
  if (s.reader.ExpectsContinue()) {
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kNoThrow);
    if (ec) co_return Read::kGone;
  }
  Body got = s.reader.ReadBody(s.request);
  while (got == Body::kNeedMore) {
    auto [ec, n] = co_await conn.socket.async_read_some(s.reader.Room(kBodyReadSize), kNoThrow);
    if (ec) co_return Read::kGone;  // the client went away or ran out of time
    s.reader.Commit(n);
    got = s.reader.ReadBody(s.request);
  }
  if (got == Body::kMalformed) {
    co_await WriteBare(conn, http::status::bad_request);
    co_return Read::kRefused;
  }
  // A cut body leaves the rest of the request unread, so the connection ends after it.
  s.body_read = got == Body::kDone;
  co_return Read::kDone;
}

// Runs the request's route. A handler that fails is answered 500 afresh, never with what it
// had half made, and its connection ends: the page is told, where silence would leave it
// waiting.
Task<HttpServer::Read> HttpServer::Answer(Session& s) {
  // No limit runs while a handler works: nothing waits on the connection meanwhile.
  s.conn->ExpireAt(Clock::time_point::max());
  const Mux::Route& route = routes_.Find(s.request);
  bool ran = true;
  if (route.runs == Runs::kInline) {
    try {
      route.handler(s.response, s.request);
    } catch (...) {
      ran = false;
    }
  } else {
    ran = co_await RunOnOwnThread(*s.conn, s.reader, route.handler, s.request, s.response);
  }
  if (ran) co_return Read::kDone;
  co_await WriteBare(*s.conn, http::status::internal_server_error);
  co_return Read::kRefused;
}

// The answer goes out as one write of its head and body, at once when the system takes it all,
// as it does for a small answer to a client that reads. False when it could not be written.
Task<bool> HttpServer::WriteAnswer(Session& s, bool keep_alive) {
  Connection& conn = *s.conn;
  internal::WriteHead(s.response, s.reader.Version(), keep_alive, s.head);
  const std::string_view body =
      s.request.method == "HEAD" ? std::string_view() : std::string_view(s.response.body());
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> out(
      std::array<asio::const_buffer, 2>{asio::buffer(s.head), asio::buffer(body)});
  conn.ExpireAt(s.header_read + Limit(kWriteTimeout));
  boost::system::error_code ec;
  out.consume(conn.socket.write_some(out, ec));
  if (ec == asio::error::would_block) ec = {};
  if (!ec && beast::buffer_bytes(out) > 0) {
    std::tie(ec, std::ignore) = co_await asio::async_write(conn.socket, out, kNoThrow);
  }
  co_return !ec;
}

// Closing with input unread resets the connection, and a reset destroys whatever of the answer
// the client has not read yet. The client may still be sending (a request cut off, a pipelined
// one, bytes in flight), so after an answer that ends the connection, what comes is taken in,
// for a moment, first.
Task<void> HttpServer::Linger(Connection& conn, bool answered) {
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (!answered || conn.input_ended) co_return;
  conn.ExpireAfter(kLingerTimeout);
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
  }
}

Task<bool> HttpServer::RunOnOwnThread(Connection& conn, RequestReader& reader, Handler handler,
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

  const bool running = workers_.Run([exchange, handler = std::move(handler)] {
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
  if (!running) {
    // No thread for the handler (the process is at its limit): the client is told so, where
    // silence would leave the page waiting without a word.
    constexpr std::string_view kUnavailable = "503 Service Unavailable";
    ResponseWriter& w = exchange->response;
    w.SetStatus(503);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(kUnavailable);
    w.CloseAfter();
    std::lock_guard lock(exchange->mu);
    exchange->done = true;
  }

  // Meanwhile, watch the client: if it closes its connection, the handler's context ends so
  // that the work done for it stops. A client sends its close after whatever else it sends, so
  // the watch reads on through bytes of a pipelined next request, which are kept for it.
  while (!exchange->Done()) {
    if (reader.Buffered() >= kReadAheadLimit) {
      co_await finished->async_wait(kNoThrow);
      break;
    }
    // Both results are looked at: a read that finished alongside the wake-up may hold bytes.
    auto [order, wait_ec, read_ec, n] =
        co_await asio::experimental::make_parallel_group(
            finished->async_wait(asio::deferred),
            conn.socket.async_read_some(reader.Room(kReadSize), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    if (n > 0) {
      reader.Commit(n);
    } else if (read_ec && read_ec != asio::error::operation_aborted) {
      // The end of the client's input comes only once: the reactor will not report it to a
      // later read, so the connection must remember it and close after the answer.
      conn.input_ended = true;
      ctx.Cancel();
      if (!exchange->Done()) co_await finished->async_wait(kNoThrow);
      break;
    }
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
  const std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                           std::string(http::obsolete_reason(status));
  const std::string answer = "HTTP/1.1 " + body +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                             "close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  conn.ExpireAfter(Limit(kHeaderTimeout));
  co_await asio::async_write(conn.socket, asio::buffer(answer), kNoThrow);
}

Server::Server() = default;
Server::~Server() = default;

platform::Error Server::ServeUntil(const Mux& routes, const platform::Context& shutdown) {
  auto& listener = static_cast<internal::TcpListener&>(*Listener);
  HTTP = std::make_unique<HttpServer>(*this, routes, listener);
  return HTTP->Run(shutdown);
}

}  // namespace localweb
