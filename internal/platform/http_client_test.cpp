// The HTTP client against a plain-HTTP server on loopback; the same tests hold for every
// implementation (libcurl on Linux, WinHTTP on Windows).
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every connection with the same bytes, then closes it, or keeps it open and silent
// (`hang`) until the client goes away.
class FakeServer {
 public:
  explicit FakeServer(std::string answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {
    // The first accept is queued before the thread starts, because run() returns at once when it
    // finds no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    // A pending accept would keep run() going for good, so the loop is stopped before the join.
    // The join comes before the members go, as the handlers use them.
    io_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    // The acceptor binds to port 0, so the system picks a free port, and the real number has to be
    // read back from the socket.
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  std::vector<std::string> Heads() {
    // The server thread appends to the list under the same lock, so the caller gets a copy.
    std::lock_guard lock(mu_);
    return heads_;
  }
  // True once a client has gone away from a kept-open connection, false when `wait` passes
  // first.
  bool WaitForClientToLeave(Clock::duration wait) {
    std::unique_lock lock(mu_);
    // The count is tested before waiting, so a client that left before this call is noticed too.
    return left_.wait_for(lock, wait, [&] { return clients_left_ > 0; });
  }

 private:
  // Owned by the handlers that capture it: when the last of them is gone, the socket closes with
  // it.
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    asio::streambuf in;
    char sink[256];
  };

  void Accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](boost::system::error_code ec) {
      if (ec) return;
      // Accepting again before this request is read lets a second connection in while the first is
      // open, so an extra request would show up in Heads().
      Accept();
      asio::async_read_until(conn->socket, conn->in, "\r\n\r\n",
                             [this, conn](boost::system::error_code ec, std::size_t n) {
                               if (ec) return;
                               {
                                 std::lock_guard lock(mu_);
                                 // The buffer may hold bytes past the blank line; `n` counts up to
                                 // and including it, so just the head is kept.
                                 heads_.emplace_back(asio::buffers_begin(conn->in.data()),
                                                     asio::buffers_begin(conn->in.data()) +
                                                         static_cast<std::ptrdiff_t>(n));
                               }
                               Answer(conn);
                             });
    });
  }

  void Answer(const std::shared_ptr<Conn>& conn) {
    // asio::buffer refers to `answer_` without copying it, which works because the member is const
    // and outlives the thread. An empty answer completes straight away, so a hanging server then
    // goes silent without having sent a byte.
    asio::async_write(conn->socket, asio::buffer(answer_),
                      [this, conn](boost::system::error_code ec, std::size_t) {
                        if (ec || !hang_) return;  // dropping `conn` closes the connection
                        Drain(conn);
                      });
  }

  void Drain(const std::shared_ptr<Conn>& conn) {
    conn->socket.async_read_some(asio::buffer(conn->sink),
                                 [this, conn](boost::system::error_code ec, std::size_t) {
                                   // Whatever the client still sends is thrown away; the read is
                                   // there to fail once the client closes its end, which is how
                                   // its leaving is noticed.
                                   if (!ec) return Drain(conn);
                                   std::lock_guard lock(mu_);
                                   ++clients_left_;
                                   left_.notify_all();
                                 });
  }

  // Declared first because the acceptor is built on it, and so destroyed last, after the acceptor.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  const std::string answer_;
  const bool hang_;
  std::mutex mu_;
  std::condition_variable left_;
  std::vector<std::string> heads_;
  int clients_left_ = 0;
  std::thread thread_;
};

// Each line in `headers` must bring its own "\r\n", since the blank line that ends the head
// follows directly. Content-Length is taken from `body`, so the answer is complete as sent.
std::string Reply(int status, std::string_view body, std::string_view headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

TEST(HttpClientTest, AnswerAsSent) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t max_body;
    int want_status;
    std::string want_body;
  };
  const std::string big(40000, 'x');
  // The 40000-byte body exceeds the 16384 limit and must still come back as a success, cut to its
  // first 16384 bytes. The 302 must come back with its own status and body.
  const Case cases[] = {
      {"ok", Reply(200, "{\"a\":1}"), 16384, 200, "{\"a\":1}"},
      {"redirect not followed", Reply(302, "moved", "Location: /elsewhere\r\n"), 16384, 302,
       "moved"},
      {"server error", Reply(500, "oops"), 16384, 500, "oops"},
      {"body cut at the limit", Reply(200, big), 16384, 200, big.substr(0, 16384)},
      {"empty body", Reply(204, ""), 16384, 204, ""},
  };
  auto client = NewHttpClient({.total_limit = 10s});
  for (const Case& c : cases) {
    // A fresh server for each case, so its list of heads starts empty, while one client serves
    // them in turn.
    FakeServer server(c.answer);
    auto [answer, err] =
        client->Get(Context::Background(), server.URL("/v1/version?x=1"), c.max_body, {});
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(answer.status, c.want_status) << c.name;
    EXPECT_EQ(answer.body, c.want_body) << c.name;
    std::vector<std::string> heads = server.Heads();
    // Stops the test here on a mismatch, because the next lines read heads[0].
    ASSERT_EQ(heads.size(), 1u) << c.name << ": a redirect must not be followed";
    EXPECT_TRUE(heads[0].starts_with("GET /v1/version?x=1 HTTP/1.1\r\n")) << c.name << heads[0];
    EXPECT_EQ(heads[0].find("Cookie"), std::string::npos) << c.name;
  }
}

TEST(HttpClientTest, EnoughEndsTheReadBeforeAStalledServer) {
  // The server sends a head promising more body than it sends, then stalls.
  FakeServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":\"1\"}", true);
  auto client = NewHttpClient({.total_limit = 20s});
  const auto start = Clock::now();
  auto [answer, err] = client->Get(Context::Background(), server.URL("/"), 16384,
                                   [](std::string_view body) { return body.ends_with("}"); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(answer.body, "{\"version\":\"1\"}");
  // Half the total limit, so a read that ended only by running out of time would not pass.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClientTest, EndsOnLimitsAndCancellation) {
  struct Case {
    const char* name;
    std::string answer;  // from a server that then stalls
    Clock::duration total_limit;
    Clock::duration context_limit;  // zero: none
    bool cancel;
  };
  // In each case one cause can end the request early: the other limits are 60 s or absent. The
  // second case stalls inside the body, after the head has arrived.
  const Case cases[] = {
      {"total limit, no answer", "", 500ms, {}, false},
      {"total limit, body stalls",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{",
       500ms,
       {},
       false},
      {"context deadline", "", 60s, 500ms, false},
      {"context cancelled", "", 60s, {}, true},
  };
  for (const Case& c : cases) {
    FakeServer server(c.answer, true);
    auto client = NewHttpClient({.total_limit = c.total_limit});
    Context ctx = Context::Background().WithCancel();
    if (c.context_limit != Clock::duration::zero()) ctx = ctx.WithTimeout(c.context_limit);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        // The pause gives Get time to be waiting on the silent server, so that the cancel
        // interrupts an exchange under way.
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    const auto start = Clock::now();
    auto [answer, err] = client->Get(ctx, server.URL("/"), 16384, {});
    const auto took = Clock::now() - start;
    // Joined before the checks: destroying a thread that is still joinable would terminate the
    // process.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(err) << c.name;
    // Far above the 300 and 500 ms triggers to allow for slow machines, yet far below the 60 s
    // total limit, so falling back on that limit would fail.
    EXPECT_LT(took, 10s) << c.name;
    // The exchange itself ends too, at once, and does not linger until its own limits pass.
    if (testing::UnderWine() && c.cancel) {
      std::printf("note: Wine's WinHTTP lets a cancelled exchange run to its own limits\n");
    } else {
      EXPECT_TRUE(server.WaitForClientToLeave(10s)) << c.name << ": the connection outlived Get";
    }
    if (c.cancel) {
      // The context's own reason must come through, not the error the transport gives for a
      // broken-off exchange.
      EXPECT_EQ(err.Text(), "context canceled") << c.name;
    } else if (c.context_limit != Clock::duration::zero()) {
      EXPECT_EQ(err.Text(), "context deadline exceeded") << c.name;
    } else {
      // The code is compared rather than the text, because the wording of a timeout differs
      // between the implementations.
      EXPECT_TRUE(err.Is(std::errc::timed_out)) << c.name << ": " << err.Text();
    }
  }
}

TEST(HttpClientTest, RefusesWhatItCannotSpeak) {
  auto client = NewHttpClient({.total_limit = 10s});
  // The first address is well formed and is refused for its scheme; the other two have no scheme
  // at all.
  for (const char* url : {"ftp://127.0.0.1/x", "not a url", ""}) {
    auto [answer, err] = client->Get(Context::Background(), url, 16384, {});
    EXPECT_TRUE(err) << url;
  }
}

TEST(HttpClientTest, ClosedPortFails) {
  std::string url;
  {
    // The short-lived server is there to obtain a port number that was free a moment ago; leaving
    // the block closes its acceptor.
    FakeServer server("");
    url = server.URL("/");
  }  // the port is free again; nothing listens there now
  auto client = NewHttpClient({.total_limit = 10s});
  auto [answer, err] = client->Get(Context::Background(), url, 16384, {});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace platform
