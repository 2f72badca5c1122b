// One client connection of the page server, with the one timer that enforces all its time
// limits. Internal to the package: the serving loop (serve.cpp) is its only user.
//
//   auto conn = std::make_shared<Connection>(std::move(socket));
//   conn->ExpireAt(start + kHeaderTimeout);   // closes the socket then, unless moved
//   co_await conn->socket.async_read_some(...);
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/context.h"

namespace localweb::internal {

using Clock = std::chrono::steady_clock;
// Everything runs on one io_context; naming its executor type, instead of the type-erased
// default, saves a wrapper on every operation and every coroutine step.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

// The time limits share one timer that is only moved when a limit comes sooner than the timer
// is set for: a later limit is just written down, and the timer, when it goes off, waits on
// for the rest. Setting a limit for each step of each request thus costs nothing on the timer
// queue, and the limits still hold to the moment.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  // The connection is closed at `when` unless a later call moves it; Clock::time_point::max()
  // sets no limit.
  void ExpireAt(Clock::time_point when) {
    deadline = when;
    if (when < armed) Arm(when);
  }
  void ExpireAfter(Clock::duration d) { ExpireAt(Clock::now() + d); }

  Socket socket;
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the timer goes off
  // Only touched on the serving thread:
  bool idle = false;         // waiting for a request's first byte
  bool input_ended = false;  // the client has sent all it will send (half-closed)
  std::mutex mu;
  platform::Context ctx = platform::Context::Background();  // of the running handler

 private:
  void Arm(Clock::time_point when);
  void OnTimer();
};

}  // namespace localweb::internal
