// The page server on the wire: raw bytes to a real server on a loopback port, for what only
// shows on a connection: what is read as a request, which answers come, and how the
// connection ends.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "localweb/server.h"

namespace localweb {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBigAnswer = 20000;

struct Answer {
  int status = 0;
  std::string body;
  std::string connection;  // the "Connection" header
};

// What came back on a connection, and how it ended.
struct Wire {
  enum End { kClosed, kReset, kStillOpen };
  std::string bytes;
  End end = kStillOpen;

  // The whole answers in `bytes`, in order.
  std::vector<Answer> Answers() const {
    std::vector<Answer> out;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.eager(true);
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      if (ec || !parser.is_done()) break;
      rest.remove_prefix(used);
      const auto& m = parser.get();
      out.push_back(
          {static_cast<int>(m.result_int()), m.body(), std::string(m[http::field::connection])});
    }
    return out;
  }
};

// One client connection, blocking apart from its timed read.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer size, when not the system's default.
  explicit Client(unsigned short port, int receive_buffer = 0) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }

  // Failures are ignored: a server that has closed the connection is what some tests expect.
  void Send(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
  }

  void Close() { socket_.close(); }

  // Reads until the server ends the connection or `limit` passes.
  Wire Read(std::chrono::milliseconds limit) {
    Wire wire;
    char buf[65536];
    asio::steady_timer timer(io_, limit);
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) socket_.cancel();
    });
    std::function<void()> read = [&] {
      socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        wire.bytes.append(buf, n);
        if (!ec) return read();
        wire.end = ec == asio::error::eof                 ? Wire::kClosed
                   : ec == asio::error::operation_aborted ? Wire::kStillOpen
                                                          : Wire::kReset;
        timer.cancel();
      });
    };
    read();
    io_.restart();
    io_.run();
    return wire;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
};

// What a handler that waits saw of its context.
struct Waited {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> ended;  // set when the handler returns: whether its context had ended
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server, err] = New("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    server_ = std::move(server);
    const std::string& addr = server_->Listener->Addr();
    std::from_chars(addr.data() + addr.rfind(':') + 1, addr.data() + addr.size(), port_);

    // What the request brought: its body's size, and whether more was sent than was kept.
    routes_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.Write("body " + std::to_string(r.body.size()) + (r.body_too_large ? " too large" : ""));
    });
    routes_.Handle("/big",
                   [](ResponseWriter& w, Request&) { w.Write(std::string(kBigAnswer, 'b')); });
    // Waits for its context to end, or for the milliseconds its query names (5000 if none).
    routes_.Handle(
        "/wait",
        [this](ResponseWriter& w, Request& r) {
          int ms = 5000;
          if (r.query.starts_with("ms=")) ms = std::stoi(r.query.substr(3));
          const bool ended = r.ctx.WaitUntil(std::chrono::steady_clock::now() + 1ms * ms);
          w.Write("waited");
          std::lock_guard lock(waited_.mu);
          waited_.ended = ended;
          waited_.cv.notify_all();
        },
        Runs::kOwnThread);
    serving_ = std::thread([this] { server_->ServeUntil(routes_, stop_); });
  }

  void TearDown() override {
    stop_.Cancel();
    if (serving_.joinable()) serving_.join();
  }

  // A request text with the Host header the guard wants; `extra` is further header lines.
  std::string Req(std::string_view method, std::string_view target, std::string_view extra = "",
                  std::string_view body = "", std::string_view version = "HTTP/1.1") const {
    std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) +
                      "\r\nHost: " + server_->Listener->Addr() + "\r\n";
    return out + std::string(extra) + "\r\n" + std::string(body);
  }

  // Whether the waiting handler's context had ended when it returned; nothing if it has not
  // returned within `limit`.
  std::optional<bool> HandlerSaw(std::chrono::milliseconds limit) {
    std::unique_lock lock(waited_.mu);
    waited_.cv.wait_for(lock, limit, [&] { return waited_.ended.has_value(); });
    return waited_.ended;
  }

  std::unique_ptr<Server> server_;
  Mux routes_;
  platform::Context stop_ = platform::Context::Background().WithCancel();
  std::thread serving_;
  unsigned short port_ = 0;
  Waited waited_;
};

std::string Statuses(const std::vector<Answer>& answers) {
  std::string out;
  for (const Answer& a : answers) out += (out.empty() ? "" : " ") + std::to_string(a.status);
  return out;
}

// A chunk line, a trailer section or a body that goes past its limit stops being read: the
// request is answered as one whose body went past the cap, and the connection closes, instead
// of the server holding whatever the client sends.
TEST_F(WireTest, ARequestPastItsFramingLimitsIsCutAndAnswered) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  std::string many_trailers;
  while (many_trailers.size() < 65536) many_trailers += "X-Trailer: t\r\n";
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"chunk line without an end", "1;a=" + std::string(65536, 'a')},
      {"chunk size line of digits", std::string(65536, '0')},
      {"trailer field without an end", "1\r\nA\r\n0\r\nX-Trailer: " + std::string(65536, 't')},
      {"trailer section without an end", "1\r\nA\r\n0\r\n" + many_trailers},
      {"body past the cap", "20001\r\n" + std::string(kMaxBody + 1, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(Req("POST", "/echo", chunked, c.body));
    const Wire wire = client.Read(5s);
    const std::vector<Answer> answers = wire.Answers();
    EXPECT_EQ(Statuses(answers), "200");
    if (answers.size() != 1) continue;
    EXPECT_TRUE(answers[0].body.ends_with(" too large")) << answers[0].body;
    EXPECT_EQ(answers[0].connection, "close");
    EXPECT_EQ(wire.end, Wire::kClosed);
  }
}

// Framing the server cannot read for certain gets 400 and the end of the connection: what
// follows is never taken for a request of its own.
TEST_F(WireTest, FramingTheServerCannotReadIsRefused) {
  const std::string smuggled = Req("GET", "/smuggled");
  struct Case {
    std::string name;
    std::string request;
  };
  const auto with_coding = [&](std::string_view coding, std::string_view version = "HTTP/1.1") {
    return Req("POST", "/echo", "Transfer-Encoding: " + std::string(coding) + "\r\n", smuggled,
               version);
  };
  const Case cases[] = {
      {"gzip", with_coding("gzip")},
      {"identity", with_coding("identity")},
      {"chunked then gzip", with_coding("chunked, gzip")},
      {"gzip then chunked", with_coding("gzip, chunked")},
      {"chunked twice in one field", with_coding("chunked, chunked")},
      {"xchunked", with_coding("xchunked")},
      {"empty coding", with_coding("")},
      {"gzip with a length",
       Req("POST", "/echo",
           "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
           smuggled)},
      {"chunked on HTTP/1.0", Req("POST", "/echo", "Transfer-Encoding: chunked\r\n",
                                  "1\r\nA\r\n0\r\n\r\n" + smuggled, "HTTP/1.0")},
      {"chunk size not hex", Req("POST", "/echo", "Transfer-Encoding: chunked\r\n", "zz\r\n")},
      {"chunk line ending in a bare LF",
       Req("POST", "/echo", "Transfer-Encoding: chunked\r\n", "1\nA\r\n0\r\n\r\n" + smuggled)},
      {"more data than the chunk size",
       Req("POST", "/echo", "Transfer-Encoding: chunked\r\n", "1\r\nAB\r\n0\r\n\r\n" + smuggled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    const Wire wire = client.Read(5s);
    EXPECT_EQ(Statuses(wire.Answers()), "400");
    EXPECT_EQ(wire.end, Wire::kClosed);
  }
}

// An answer on a connection that closes after it reaches a client that sent more than the
// server read, even one with a small receive buffer that reads only later: closing on unread
// input would reset the connection and destroy what the client had not read yet.
TEST_F(WireTest, AnAnswerBeforeACloseArrivesWhole) {
  const std::string more(65536, 'm');
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"Connection: close", Req("GET", "/big", "Connection: close\r\n")},
      {"HTTP/1.0", Req("GET", "/big", "", "", "HTTP/1.0")},
      {"body past the cap",
       Req("POST", "/big", "Content-Length: 200000\r\n", std::string(200000, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_, 4096);
    client.Send(c.request + more);
    std::this_thread::sleep_for(200ms);  // the server has answered and closed by now
    const Wire wire = client.Read(5s);
    const std::vector<Answer> answers = wire.Answers();
    EXPECT_EQ(Statuses(answers), "200") << wire.bytes.size() << " bytes, end " << wire.end;
    if (answers.size() != 1) continue;
    EXPECT_EQ(answers[0].body.size(), kBigAnswer);
    EXPECT_EQ(wire.end, Wire::kClosed);
  }
}

// While a handler that waits runs, a client that goes away ends the handler's context, also
// when it sent more bytes first.
TEST_F(WireTest, AClientThatClosesEndsAWaitingHandlersContext) {
  struct Case {
    std::string name;
    std::vector<std::string> more;  // sent in turn, 50 ms apart, after the request
  };
  const Case cases[] = {
      {"nothing more", {}},
      {"a whole pipelined request", {Req("GET", "/echo")}},
      {"part of a request", {"GET /ec"}},
      {"two pieces", {"GET /echo HTTP/1.1\r\n", "Host: x\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waited_.ended.reset();
    Client client(port_);
    client.Send(Req("GET", "/wait"));
    for (const std::string& piece : c.more) {
      std::this_thread::sleep_for(50ms);
      client.Send(piece);
    }
    std::this_thread::sleep_for(50ms);
    client.Close();
    EXPECT_EQ(HandlerSaw(4s), std::optional<bool>(true));
    HandlerSaw(6s);  // the next case starts after this handler has returned
  }
}

// Bytes that arrive while a handler waits are the next request's: they are kept, and it is
// answered after the first.
TEST_F(WireTest, BytesThatArriveWhileAHandlerWaitsAreTheNextRequest) {
  Client client(port_);
  const std::string next = Req("POST", "/echo", "Content-Length: 3\r\n", "abc");
  client.Send(Req("GET", "/wait?ms=400"));
  for (std::size_t at = 0; at < next.size(); at += 10) {
    std::this_thread::sleep_for(20ms);
    client.Send(next.substr(at, 10));
  }
  const Wire wire = client.Read(1500ms);
  const std::vector<Answer> answers = wire.Answers();
  ASSERT_EQ(Statuses(answers), "200 200");
  EXPECT_EQ(answers[0].body, "waited");
  EXPECT_EQ(answers[1].body, "body 3");
  EXPECT_EQ(wire.end, Wire::kStillOpen);
  EXPECT_EQ(HandlerSaw(0ms), std::optional<bool>(false));
}

}  // namespace
}  // namespace localweb
