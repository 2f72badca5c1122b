// vk7r-bench-version: round-trip times of the version check, through the launcher and
// straight to the configuration server, as sequential requests from one warm process.
//
//   vk7r-bench-version launcher HOST:PORT TOKEN [REQUESTS]
//   vk7r-bench-version upstream HOST:PORT PATH [REQUESTS]
//
// "launcher" sends POST /api/version on one kept-alive connection, as the page does.
// "upstream" sends GET PATH on a fresh connection each time, as the launcher's own request to
// the configuration server does; its time includes the connect.
//
// Prints one time per request in milliseconds, one a line, for bench/run to sum up. A round
// trip runs from the start of connecting (upstream) or writing the request (launcher) to the
// last byte of the answer read. Answers other than 200 (and, through the launcher, other than
// a compatible status) are counted and reported on standard error but still timed: the figure
// is only meaningful when that count is zero.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One step past this means the launcher or the configuration server is stuck, not slow.
constexpr auto kStepTimeout = 5s;
// The first requests pay once for first-touch costs on both sides (curl's global setup,
// page faults of fresh buffers and thread stacks); they are not counted.
constexpr int kWarmUpRequests = 5;

struct Options {
  bool through_launcher = true;
  tcp::endpoint endpoint;
  std::string host;   // as sent in the Host header
  std::string token;  // through the launcher only
  std::string path;   // upstream only
  int requests = 200;
};

struct Outcome {
  std::vector<double> times;
  int unexpected = 0;
  std::string first_unexpected;

  void Check(const http::response<http::string_body>& res, bool want_compatible) {
    const bool ok =
        res.result() == http::status::ok &&
        (!want_compatible || res.body().find(R"("compatible":true)") != std::string::npos);
    if (!ok && unexpected++ == 0) {
      first_unexpected = std::to_string(res.result_int()) + " " + res.body();
    }
  }
};

asio::awaitable<void> ThroughLauncher(const Options& options, Outcome& outcome) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kStepTimeout);
  co_await stream.async_connect(options.endpoint, asio::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));

  http::request<http::string_body> req{http::verb::post, "/api/version", 11};
  req.set(http::field::host, options.host);
  req.set("X-Session-Token", options.token);
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  req.keep_alive(true);
  req.prepare_payload();

  beast::flat_buffer buffer;
  for (int i = 0; i < kWarmUpRequests + options.requests; ++i) {
    const auto start = Clock::now();
    stream.expires_after(kStepTimeout);
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    stream.expires_after(kStepTimeout);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const auto end = Clock::now();

    outcome.Check(res, true);
    if (i >= kWarmUpRequests) {
      outcome.times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // Reconnecting would put a connect into the next round trip and change what is measured.
    if (!res.keep_alive()) throw std::runtime_error("the launcher closed the connection");
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Upstream(const Options& options, Outcome& outcome) {
  http::request<http::empty_body> req{http::verb::get, options.path, 11};
  req.set(http::field::host, options.host);
  req.set(http::field::accept, "*/*");

  for (int i = 0; i < kWarmUpRequests + options.requests; ++i) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    const auto start = Clock::now();
    stream.expires_after(kStepTimeout);
    co_await stream.async_connect(options.endpoint, asio::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    stream.expires_after(kStepTimeout);
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    stream.expires_after(kStepTimeout);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const auto end = Clock::now();

    outcome.Check(res, false);
    if (i >= kWarmUpRequests) {
      outcome.times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: vk7r-bench-version launcher HOST:PORT TOKEN [REQUESTS]\n"
               "       vk7r-bench-version upstream HOST:PORT PATH [REQUESTS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return Usage();
  Options options;
  const std::string_view mode = argv[1];
  if (mode != "launcher" && mode != "upstream") return Usage();
  options.through_launcher = mode == "launcher";
  options.host = argv[2];
  (options.through_launcher ? options.token : options.path) = argv[3];
  if (argc == 5) options.requests = std::stoi(argv[4]);
  const auto colon = options.host.rfind(':');
  if (colon == std::string::npos || options.requests <= 0 || options.requests > 100000) {
    return Usage();
  }

  Outcome outcome;
  try {
    options.endpoint =
        tcp::endpoint(asio::ip::make_address(options.host.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(options.host.substr(colon + 1))));
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        options.through_launcher ? ThroughLauncher(options, outcome) : Upstream(options, outcome),
        [&failure](std::exception_ptr e) { failure = std::move(e); });
    // Every step is bounded already; this only keeps a runaway loop from going on forever.
    io.run_for(kStepTimeout * 3 * (kWarmUpRequests + options.requests));
    if (!io.stopped()) throw std::runtime_error("ran out of time");
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vk7r-bench-version: %s\n", e.what());
    return 1;
  }

  // Printed only after the last request, so that writing them never overlaps a round trip.
  for (double ms : outcome.times) std::printf("%.3f\n", ms);
  if (outcome.unexpected > 0) {
    std::fprintf(stderr, "vk7r-bench-version: %d unexpected answers; the first: %s\n",
                 outcome.unexpected, outcome.first_unexpected.c_str());
  }
  return 0;
}
