// vk7r-bench-version: the time of one POST /api/version round trip through a running
// launcher, as its page sees it.
//
//   vk7r-bench-version HOST:PORT TOKEN [REQUESTS]
//
// Sends REQUESTS sequential requests on one kept-alive connection and prints each round trip
// in milliseconds, one a line, for bench/run to sum up. A round trip runs from the start of
// writing the request to the last byte of the answer read. Answers that are not 200 with a
// compatible status are counted and reported on standard error, but still timed: the figure
// is only meaningful when that count is zero.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One step past this means the launcher or its configuration server is stuck, not slow.
constexpr auto kStepTimeout = 5s;
// The first requests pay for first-touch costs (curl's global setup, page faults) once per
// launcher run; they are not counted.
constexpr int kWarmUpRequests = 5;

struct Outcome {
  std::vector<double> times;
  int unexpected = 0;
  std::string first_unexpected;
};

asio::awaitable<void> Measure(tcp::endpoint endpoint, std::string host, std::string token,
                              int requests, Outcome& outcome) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kStepTimeout);
  co_await stream.async_connect(endpoint, asio::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));

  http::request<http::string_body> req{http::verb::post, "/api/version", 11};
  req.set(http::field::host, host);
  req.set("X-Session-Token", token);
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  req.keep_alive(true);
  req.prepare_payload();

  beast::flat_buffer buffer;
  for (int i = 0; i < kWarmUpRequests + requests; ++i) {
    const auto start = Clock::now();
    stream.expires_after(kStepTimeout);
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    stream.expires_after(kStepTimeout);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    const auto end = Clock::now();

    if (res.result() != http::status::ok ||
        res.body().find(R"("compatible":true)") == std::string::npos) {
      if (outcome.unexpected++ == 0) {
        outcome.first_unexpected = std::to_string(res.result_int()) + " " + res.body();
      }
    }
    if (i >= kWarmUpRequests) {
      outcome.times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // A closed connection would make the next round trip include a new connect.
    if (!res.keep_alive()) throw std::runtime_error("the launcher closed the connection");
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: vk7r-bench-version HOST:PORT TOKEN [REQUESTS]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int requests = argc == 4 ? std::atoi(argv[3]) : 200;
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || requests <= 0 || requests > 100000) {
    std::fprintf(stderr, "vk7r-bench-version: want HOST:PORT and 1 to 100000 REQUESTS\n");
    return 2;
  }

  Outcome outcome;
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(host.substr(0, colon)),
                                 static_cast<unsigned short>(std::atoi(&host[colon + 1])));
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, Measure(endpoint, host, argv[2], requests, outcome),
                   [&failure](std::exception_ptr e) { failure = e; });
    // Every step is bounded already; this only keeps a runaway loop from going on forever.
    io.run_for(kStepTimeout * 2 * (kWarmUpRequests + requests));
    if (!io.stopped()) throw std::runtime_error("ran out of time");
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vk7r-bench-version: %s\n", e.what());
    return 1;
  }

  for (double ms : outcome.times) std::printf("%.3f\n", ms);
  if (outcome.unexpected > 0) {
    std::fprintf(stderr, "vk7r-bench-version: %d unexpected answers; the first: %s\n",
                 outcome.unexpected, outcome.first_unexpected.c_str());
  }
  return 0;
}
