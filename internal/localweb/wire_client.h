// Test support for the serving tests: a raw client connection to a page server, and the
// answers read back from what came over it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "localweb/server.h"

namespace localweb::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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
  // Ends both directions without closing, so a writer on another thread stops at once.
  void Shutdown() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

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

// A page server on a loopback port of the system's choosing, serving `routes` on a thread of
// its own until it is destroyed.
class RunningServer {
 public:
  explicit RunningServer(const Mux& routes) {
    auto [server, err] = New("127.0.0.1:0");
    if (err) throw std::runtime_error(err.Text());
    server_ = std::move(server);
    const std::string& addr = server_->Listener->Addr();
    std::from_chars(addr.data() + addr.rfind(':') + 1, addr.data() + addr.size(), port_);
    serving_ = std::thread([this, &routes] { result_ = server_->ServeUntil(routes, stop_); });
  }
  ~RunningServer() {
    stop_.Cancel();
    serving_.join();
  }

  unsigned short port() const { return port_; }
  Server& server() { return *server_; }

  // A request text with the Host header the guard wants; `extra` is further header lines.
  std::string Req(std::string_view method, std::string_view target, std::string_view extra = "",
                  std::string_view body = "", std::string_view version = "HTTP/1.1") const {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) +
           "\r\nHost: " + server_->Listener->Addr() + "\r\n" + std::string(extra) + "\r\n" +
           std::string(body);
  }

 private:
  std::unique_ptr<Server> server_;
  platform::Context stop_ = platform::Context::Background().WithCancel();
  platform::Error result_;
  std::thread serving_;
  unsigned short port_ = 0;
};

inline std::string Statuses(const std::vector<Answer>& answers) {
  std::string out;
  for (const Answer& a : answers) out += (out.empty() ? "" : " ") + std::to_string(a.status);
  return out;
}

}  // namespace localweb::testing
