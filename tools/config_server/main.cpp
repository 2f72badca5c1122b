// vk7r-config-server: a stand-in configuration server on loopback, for running the launcher
// where the maker's server is out of reach, and for tests and benchmarks.
//
//   vk7r-config-server [-listen 127.0.0.1:29871] [-policy file.json] [-delay-ms N]
//                      [-log-requests]
//
// Answers "GET .../v1/version" with the release policy (the launcher's built-in one, byte for
// byte, unless -policy names a file), after waiting -delay-ms; every other request gets 404. A
// client that hangs up during the wait ends it. Prints "listening on ADDR" once it accepts
// connections; with -log-requests also "request METHOD TARGET" as each request has arrived, and
// "hang-up METHOD TARGET" when its client hangs up before the answer, so a test can act on the
// moment something happened here rather than sleep on a guess. Port 0 takes a free port, which the
// "listening on" line names. A malformed flag value gets the usage line and status 2.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "localweb/server.h"
#include "release/release.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  asio::ip::address host = asio::ip::make_address_v4("127.0.0.1");
  unsigned short port = 29871;
  // The launcher's own policy unless told otherwise, so that a launcher of the same build is
  // always compatible with it.
  std::string policy{release::BuiltInPolicyText()};
  std::chrono::milliseconds delay{0};
  bool log_requests = false;
};

// A decimal number of `max` or less, digits only: no sign, no spaces, nothing after it.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out <= max;
}

// "host:port" or "[host]:port", the host an IP literal; false when it is not that.
bool ParseListen(std::string_view text, Options* options) {
  std::string host, port;
  if (localweb::SplitHostPort(text, &host, &port)) return false;
  unsigned long number = 0;
  if (!ParseNumber(port, 65535, &number)) return false;
  beast::error_code ec;
  options->host = asio::ip::make_address(host, ec);
  options->port = static_cast<unsigned short>(number);
  return !ec;
}

// One line on standard output, whole even when several connections print at once.
void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

// Waits `delay`, or less when the client hangs up first; false then. Only a hang-up ends the
// wait early: bytes of a next request stay unread until this answer is written, and once such
// bytes are there the rest of the delay is simply waited out. select() and a peek serve on
// POSIX and Windows alike (the stand-in runs on both).
bool WaitUnlessHungUp(tcp::socket& socket, std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket.native_handle(), &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(left.count() / 1000);
    limit.tv_usec = static_cast<long>(left.count() % 1000 * 1000);
    const int n =
        ::select(static_cast<int>(socket.native_handle()) + 1, &readable, nullptr, nullptr, &limit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    char byte;
    beast::error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec) return false;  // the end of its input, or a reset: the client has gone
    std::this_thread::sleep_until(deadline);
    return true;
  }
}

void Serve(tcp::socket socket, const Options& options) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    const std::string what = std::string(req.method_string()) + " " + std::string(req.target());
    if (options.log_requests) PrintLine("request " + what);
    http::response<http::string_body> res{http::status::not_found, req.version()};
    if (req.method() == http::verb::get && req.target().ends_with("/v1/version")) {
      if (!WaitUnlessHungUp(socket, options.delay)) {
        if (options.log_requests) PrintLine("hang-up " + what);
        return;
      }
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = options.policy;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  auto usage = [] {
    std::cerr << "usage: vk7r-config-server [-listen host:port] [-policy file] [-delay-ms N]"
                 " [-log-requests]\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-log-requests") {
      options.log_requests = true;
      continue;
    }
    if (i + 1 == argc) return usage();
    std::string value = argv[++i];
    if (flag == "-listen") {
      if (!ParseListen(value, &options)) return usage();
    } else if (flag == "-policy") {
      std::ifstream in(value, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "cannot read " << value << "\n";
        return 2;
      }
      options.policy = text.str();
    } else if (flag == "-delay-ms") {
      // At most a day: a longer wait is a mistake, and the figure must fit the clock's type.
      unsigned long ms = 0;
      if (!ParseNumber(value, 86'400'000, &ms)) return usage();
      options.delay = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(options.host, options.port));
    std::cout << "listening on " << acceptor.local_endpoint() << std::endl;
    for (;;) {
      std::thread(Serve, acceptor.accept(), std::cref(options)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "vk7r-config-server: " << e.what() << "\n";
    return 1;
  }
}
