// vk7r-config-server: a stand-in configuration server on loopback, for running the launcher
// where the maker's server is out of reach, and for tests and benchmarks.
//
//   vk7r-config-server [-listen 127.0.0.1:29871] [-policy file.json] [-delay-ms N]
//                      [-log-requests]
//
// Answers "GET .../v1/version" with the release policy (the built-in one unless -policy names
// a file), after waiting -delay-ms; every other request gets 404. A client that hangs up
// during the wait ends it. Prints "listening on ADDR" once it accepts connections; with
// -log-requests also "request METHOD TARGET" as each request has arrived, and "hang-up METHOD
// TARGET" when its client hangs up before the answer, so a test can act on the moment
// something happened here rather than sleep on a guess.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kDefaultPolicy =
    R"({"product":"vk7r-config","version":"0.2.4",)"
    R"("api_protocol":1,"bundle_format":1,"min_launcher":"0.2.0","min_editor":"0.2.0",)"
    R"("latest_launcher":"0.2.4","latest_editor":"0.2.4","features":["config-audit-v1"],)"
    R"("download_url":"https://vk7r.example/downloads/vk7r-config"})";

struct Options {
  std::string listen = "127.0.0.1:29871";
  std::string policy{kDefaultPolicy};
  std::chrono::milliseconds delay{0};
  bool log_requests = false;
};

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
      options.listen = value;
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
      options.delay = std::chrono::milliseconds(std::stoi(value));
    } else {
      return usage();
    }
  }
  try {
    asio::io_context io;
    const auto colon = options.listen.rfind(':');
    tcp::endpoint endpoint(
        asio::ip::make_address(options.listen.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(options.listen.substr(colon + 1))));
    tcp::acceptor acceptor(io, endpoint);
    std::cout << "listening on " << acceptor.local_endpoint() << std::endl;
    for (;;) {
      std::thread(Serve, acceptor.accept(), std::cref(options)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "vk7r-config-server: " << e.what() << "\n";
    return 1;
  }
}
