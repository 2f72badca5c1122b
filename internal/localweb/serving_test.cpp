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
#include <stdexcept>
#include <thread>

#include "localweb/server.h"
#include "localweb/wire_client.h"

namespace localweb {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::Statuses;
using testing::Wire;

constexpr std::size_t kBigAnswer = 20000;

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
    // Fail after they have begun their answer.
    const auto fail = [](ResponseWriter& w, Request&) {
      w.SetHeader("X-Half", "made");
      w.Write("half");
      throw std::runtime_error("handler failed");
    };
    routes_.Handle("/fails", fail);
    routes_.Handle("/fails-waiting", fail, Runs::kOwnThread);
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

// A header past 8 KiB is refused with 431 and the connection ends, whether its fields come at
// once or one at a time, and before the guard sees its Host: nothing of it is kept meanwhile.
TEST_F(WireTest, AHeaderPastItsLimitIsRefusedHoweverItArrives) {
  struct Case {
    std::string name;
    std::string host;
    std::size_t fields;    // of "a:", empty
    std::size_t per_send;  // fields in one write
  };
  const Case cases[] = {
      {"16 MiB at once", server_->Listener->Addr(), (16u << 20) / 4, (16u << 20) / 4},
      {"16 MiB at once, foreign host", "evil.example", (16u << 20) / 4, (16u << 20) / 4},
      {"12 KB a field at a time", server_->Listener->Addr(), 3000, 1},
      {"12 KB a field at a time, foreign host", "evil.example", 3000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The server stops reading once it has refused: the sender must not wait for it.
    std::thread sender([&] {
      std::string piece;
      for (std::size_t i = 0; i < c.per_send; ++i) piece += "a:\r\n";
      // The request line goes with the first fields, as a client's one write would send it.
      client.Send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n" + piece);
      for (std::size_t sent = c.per_send; sent < c.fields; sent += c.per_send) client.Send(piece);
      client.Send("\r\n");
    });
    const Wire wire = client.Read(5s);
    client.Shutdown();
    sender.join();
    EXPECT_EQ(Statuses(wire.Answers()), "431");
    EXPECT_NE(wire.end, Wire::kStillOpen);
  }
}

// A client that asks to be told before it sends its body is told, and only on HTTP/1.1: an
// HTTP/1.0 client would take the interim answer for the answer itself.
TEST_F(WireTest, AnInterimAnswerGoesOnlyToAnHttp11ClientThatAsks) {
  struct Case {
    std::string version;
    std::string want_first;  // what comes before the body is sent
  };
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Client client(port_);
    client.Send(
        Req("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 3\r\n", "", c.version));
    EXPECT_EQ(client.Read(300ms).bytes, c.want_first);
    client.Send("abc");
    const std::vector<Answer> answers = client.Read(300ms).Answers();
    ASSERT_EQ(Statuses(answers), "200");
    EXPECT_EQ(answers[0].body, "body 3");
  }
}

// A handler that fails is answered 500, never with what it had half made, and its connection
// ends; the server goes on serving.
TEST_F(WireTest, AHandlerThatFailsIsAnswered500) {
  for (const std::string target : {"/fails", "/fails-waiting"}) {
    SCOPED_TRACE(target);
    Client client(port_);
    client.Send(Req("GET", target) + Req("GET", "/echo"));
    const Wire wire = client.Read(3s);
    EXPECT_EQ(Statuses(wire.Answers()), "500");
    EXPECT_EQ(wire.bytes.find("half"), std::string::npos) << wire.bytes;
    EXPECT_EQ(wire.end, Wire::kClosed);
  }
  Client next(port_);
  next.Send(Req("GET", "/echo", "Connection: close\r\n"));
  EXPECT_EQ(Statuses(next.Read(3s).Answers()), "200");
}

// The listening port's text: digits for 0 to 65535, nothing else, nothing past it. A port the
// rule lets through may still be taken by another program; the system's error then says so.
TEST(ListenPortTest, PortsAtTheEndsOfTheRange) {
  struct Case {
    std::string listen;
    bool want_refused;  // with "invalid port", before any socket is opened
  };
  const Case cases[] = {
      {"127.0.0.1:65535", false},     {"127.0.0.1:065535", false}, {"127.0.0.1:0", false},
      {"127.0.0.1:", false},          {"127.0.0.1:65536", true},   {"127.0.0.1:99999", true},
      {"127.0.0.1:4294967376", true}, {"127.0.0.1: 80", true},     {"127.0.0.1:+80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto [server, err] = New(c.listen);
    EXPECT_EQ(err.Text().ends_with(": invalid port"), c.want_refused) << err.Text();
    if (c.listen.ends_with("65535") && !err) {
      EXPECT_EQ(server->Listener->Addr(), "127.0.0.1:65535");
    }
  }
}

}  // namespace
}  // namespace localweb
